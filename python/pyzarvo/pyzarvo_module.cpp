// The pyzarvo extension module: builds the worker runtime, registers it with the bridge and adds
// the entry points in their documented order.
#include <nanobind/nanobind.h>

#include <atomic>
#include <fmt/format.h>
#include <system_error>

#include "bindings.hpp"
#include "binding/error_classes.hpp"
#include "binding/signatures.hpp"
#include "binding/diagnostic_queue.hpp"
#include "binding/gil.hpp"
#include "pipeline/index_stage.hpp"
#include "runtime/worker_runtime.hpp"

namespace nb = nanobind;

namespace {
constexpr const char* kModuleDoc =
    "Streams content through SHA-256, a JSON scanner and a content-defined chunker, fingerprints\n"
    "its blocks, writes them to an index file and decides on whose behalf it may be handled.\n\n"
    "Call configure() once, then await stream_process(source, ...) with a path, an iterator or an\n"
    "async iterable of bytes. Errors of the library's own are ZarvoError subclasses (see\n"
    "zarvo_errors).";

// The bridge accepts one runtime per process.
bool register_bridge_runtime() {
  static std::atomic<bool> registered{false};
  return !registered.exchange(true);
}
}  // namespace

NB_MODULE(pyzarvo, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = ZARVO_VERSION;
  zarvo::py::load_error_classes(m);
  try {
    zarvo::runtime::WorkerRuntime::instance();
  } catch (const std::system_error& e) {
    zarvo::py::raise_error(zarvo::py::ErrorClass::base, fmt::format("Failed to create runtime: {}", e.what()));
  }
  if (!register_bridge_runtime())
    zarvo::py::raise_error(zarvo::py::ErrorClass::base, "Failed to initialize async runtime: ()");
  zarvo::py::install_exit_gate();
  zarvo::py::install_diagnostics();
  zarvo::py::def_set_diagnostics(m, "rkcqf", &zarvo::py::apply_diagnostic_mode);
  // Objects still held by tasks when the interpreter exits are left to the process's end on
  // purpose (see gil.hpp), so nanobind's leak report at exit would only be noise.
  nb::set_leak_warnings(false);
  // The index stage's warnings show an index error as the RuntimeError that Index raises for it.
  zarvo::pipeline::set_index_error_text_form(&zarvo::py::runtime_error_text);

  zarvo::py::bind_stream_process(m);
  zarvo::py::bind_single_stages(m);  // process_sha256, process_json, process_ae
  zarvo::py::bind_configure(m);
  zarvo::py::bind_obo(m);            // request_obo, response_obo, original_call_terminated
  zarvo::py::bind_object_post(m);
  zarvo::py::bind_dqz_results(m);
  zarvo::py::bind_index(m);
  zarvo::py::bind_metrics(m);
  zarvo::py::install_signature_support(m.attr("Index").attr("__dict__")["filename"]);
}
