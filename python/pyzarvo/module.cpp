// The pyzarvo extension module: builds the worker runtime, registers it with the bridge and adds
// the entry points in their documented order.
#include <nanobind/nanobind.h>

#include <atomic>
#include <fmt/format.h>
#include <system_error>

#include "bindings.hpp"
#include "common/signatures.hpp"
#include "diagnostics.hpp"
#include "gil.hpp"
#include "runtime/worker_runtime.hpp"

namespace nb = nanobind;

namespace {
// The bridge accepts one runtime per process.
bool register_bridge_runtime() {
  static std::atomic<bool> registered{false};
  return !registered.exchange(true);
}
}  // namespace

NB_MODULE(pyzarvo, m) {
  m.doc() = "Create the Python module.";
  try {
    zarvo::runtime::WorkerRuntime::instance();
  } catch (const std::system_error& e) {
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                fmt::format("Failed to create runtime: {}", e.what()).c_str());
  }
  if (!register_bridge_runtime())
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                "Failed to initialize async runtime: ()");
  zarvo::py::install_exit_gate();
  zarvo::py::install_diagnostics();
  // Objects still held by tasks when the interpreter exits are left to the process's end on
  // purpose (see gil.hpp), so nanobind's leak report at exit would only be noise.
  nb::set_leak_warnings(false);

  zarvo::py::bind_stream_process(m);
  zarvo::py::bind_single_stages(m);  // process_sha256, process_json, process_ae
  zarvo::py::bind_configure(m);
  zarvo::py::bind_obo(m);            // request_obo, response_obo, original_call_terminated
  zarvo::py::bind_object_post(m);
  zarvo::py::bind_dqz_results(m);
  zarvo::py::bind_index(m);
  zarvo::pybind::install_signature_support(m.attr("Index").attr("__dict__")["filename"]);
}
