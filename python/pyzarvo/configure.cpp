// configure(): the one synchronous entry point. Runs the core start-up sequence and publishes what
// it built (the configuration and the OBO handle) for the asynchronous entry points.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "client_setup.hpp"
#include "app/startup.hpp"
#include "diagnostics.hpp"
#include "errors.hpp"
#include "obo/decision_metrics.hpp"
#include "obo/obo_postgres.hpp"
#include "py_to_json.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fork_handlers.hpp"
#include "util/output.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

std::vector<std::string> host_list(nb::handle zarvo_host) {
  constexpr const char* kBadHosts = "zarvo_host must be a string, list of strings, or None";
  std::vector<std::string> hosts;
  if (zarvo_host.is_none()) return hosts;
  if (PyUnicode_Check(zarvo_host.ptr())) {
    hosts.push_back(nb::cast<std::string>(zarvo_host));
    return hosts;
  }
  if (!PySequence_Check(zarvo_host.ptr()) || PyBytes_Check(zarvo_host.ptr()) ||
      PyByteArray_Check(zarvo_host.ptr()))
    raise_runtime(kBadHosts);
  nb::object items = nb::steal(PySequence_Fast(zarvo_host.ptr(), "sequence expected"));
  if (!items.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (!PyUnicode_Check(item.ptr())) raise_runtime(kBadHosts);
    hosts.push_back(nb::cast<std::string>(item));
  }
  return hosts;
}

std::optional<std::map<std::string, nlohmann::json>> override_map(const std::optional<nb::dict>& override_doc) {
  if (!override_doc) return std::nullopt;
  std::map<std::string, nlohmann::json> out;
  try {
    for (auto [key, value] : *override_doc) {
      if (!PyUnicode_Check(key.ptr())) {
        nb::object r = nb::steal(PyObject_Repr(key.ptr()));
        throw JsonConversionError(fmt::format("Dictionary key is not a string: {}",
                                              r.is_valid() ? nb::cast<std::string>(r) : "<key>"));
      }
      out[nb::cast<std::string>(key)] = py_value_to_json(value);
    }
  } catch (const JsonConversionError& e) {
    raise_runtime(fmt::format("Failed to convert Python dictionary: {}", e.what()));
  }
  return out;
}

// Serialises whole configure calls. The interpreter lock alone no longer does, because the
// publication below runs without it.
std::mutex& configure_mutex() {
  static auto* m = [] {
    auto* mutex = new std::mutex();
    runtime::renew_in_child(*mutex);
    return mutex;
  }();
  return *m;
}

bool configure(std::optional<std::string> api_key, nb::handle zarvo_host,
               std::optional<nb::dict> config_override, std::optional<uint64_t> timeout_secs,
               std::optional<uint64_t> max_retries, std::optional<double> initial_backoff,
               std::optional<double> backoff_factor) {
  std::vector<std::string> hosts = host_list(zarvo_host);
  auto overrides = override_map(config_override);
  RequestParameters parameters{timeout_secs, max_retries, initial_backoff, backoff_factor};
  // A new configuration starts with its services trusted again (breakers closed).
  obo::reset_breakers();

  // Everything below runs without the interpreter lock: the start-up sequence waits on the
  // network (host tests with retries, the document fetch, the database), and a service served by
  // a thread of this very process, or a worker task finishing a Python section, needs the lock to
  // answer. Nothing below touches Python objects.
  app::StartupResult result = app::Startup{};
  std::optional<std::string> obo_error;
  bool obo_off = false;
  std::optional<std::string> runtime_failure;
  {
    nb::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> serial(configure_mutex());
    std::optional<runtime::TemporaryRuntime> temporary;
    try {
      temporary.emplace();
    } catch (const std::system_error& e) {
      runtime_failure = fmt::format("Failed to create runtime: {}", e.what());
    }
    if (temporary) {
      if (!hosts.empty()) {
        result = temporary->block_on([&]() -> runtime::Task<app::StartupResult> {
          co_await set_up_service_client(api_key, hosts, parameters);
          // Inside a runtime here, so the core takes its thread path.
          co_return app::configure(api_key, std::nullopt, overrides);
        }());
      } else {
        result = app::configure(api_key, std::nullopt, overrides);
        temporary->block_on(apply_request_parameters_if_initialized(parameters));
      }
      if (result) {
        // The OBO handle was built on a runtime of the start-up's own, whose threads were free
        // (the worker threads may all be busy). It still serves the worker runtime: a connection
        // binds to the executor of each operation, not to the runtime it was opened on.
        if (!result->obo) obo_error = result->obo.error();
        obo_off = !result->config.obo.enable_obo.value_or(false);
        temporary->block_on(app::publish(std::move(*result)));
      }
    }
  }
  if (runtime_failure) raise_runtime(*runtime_failure);
  if (!result) raise_runtime(fmt::format("Failed to initialize configuration: {}", display(result.error())));

  if (obo_error) util::print_line(fmt::format("Warning: Failed to initialize OBO processor: {}", *obo_error));
  // The module's own look at OBO, which finds it off: the process keeps one handle, but this
  // line stays as callers know it.
  if (obo_off) util::print_line("[INFO] OBO is disabled in configuration, skipping initialization");
  {
    nb::gil_scoped_release unlocked;
    flush_diagnostics();
  }
  return true;
}

}  // namespace

void bind_configure(nb::module_& m) {
  m.def("configure", &configure, nb::arg("api_key") = nb::none(), nb::arg("zarvo_host") = nb::none(),
        nb::arg("config_override") = nb::none(), nb::arg("timeout_secs") = nb::none(),
        nb::arg("max_retries") = nb::none(), nb::arg("initial_backoff") = nb::none(),
        nb::arg("backoff_factor") = nb::none(),
        nb::sig("def configure(api_key=None, zarvo_host=None, config_override=None, timeout_secs=None, "
                "max_retries=None, initial_backoff=None, backoff_factor=None)"),
        "Set up the processing configuration (and the service client when hosts are given).\n\n"
        "Must be called before any other function. Returns True; raises RuntimeError on failure.");
}

}  // namespace zarvo::py
