// configure(): the one synchronous entry point. Runs the core start-up sequence and publishes what
// it built (the configuration and the OBO handle) for the asynchronous entry points.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "runtime/process_wide.hpp"
#include "client_setup.hpp"
#include "app/startup.hpp"
#include "binding/diagnostic_queue.hpp"
#include "binding/task_errors.hpp"
#include "obo/decision_metrics.hpp"
#include "obo/obo_postgres.hpp"
#include "binding/py_to_json.hpp"
#include "config/setting_table.hpp"
#include "app/global_state.hpp"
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
    raise_error(ErrorClass::input_type, kBadHosts);
  nb::object items = nb::steal(PySequence_Fast(zarvo_host.ptr(), "sequence expected"));
  if (!items.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (!PyUnicode_Check(item.ptr())) raise_error(ErrorClass::input_type, kBadHosts);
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
    raise_error(ErrorClass::input_type, fmt::format("Failed to convert Python dictionary: {}", e.what()));
  }
  return out;
}

// Serialises whole configure calls. The interpreter lock alone no longer does, because the
// publication below runs without it.
std::mutex& configure_mutex() {
  static std::mutex& m = runtime::process_wide<std::mutex>([](std::mutex& lock) { runtime::renew(lock); });
  return m;
}

// A whole number argument: None, or an integer (anything with __index__ but bool) of at least 0.
std::optional<uint64_t> count_argument(const char* name, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr()))
    raise_error(ErrorClass::input_type, fmt::format("{} must be an int or None, not {}", name, Py_TYPE(value.ptr())->tp_name));
  nb::object number = nb::steal(PyNumber_Index(value.ptr()));
  if (!number.is_valid()) throw nb::python_error();
  uint64_t n = 0;
  if (!nb::try_cast(number, n))
    raise_error(ErrorClass::input_value,
                fmt::format("{} must be at least 0 (and below 2**64), not {}", name, nb::str(number).c_str()));
  return n;
}

// A number of seconds or a factor: None, or a real number (anything with __float__ or __index__
// but bool and str) that is finite and at least 0.
std::optional<double> real_argument(const char* name, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  const PyNumberMethods* methods = Py_TYPE(value.ptr())->tp_as_number;
  const bool number = PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                      (methods != nullptr && methods->nb_float != nullptr);
  if (!number || PyBool_Check(value.ptr()))
    raise_error(ErrorClass::input_type,
                fmt::format("{} must be a number or None, not {}", name, Py_TYPE(value.ptr())->tp_name));
  const double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
  if (!std::isfinite(x) || x < 0)
    raise_error(ErrorClass::input_value, fmt::format("{} must be a finite number of at least 0, not {}", name, x));
  return x;
}

std::optional<std::string> text_argument(const char* name, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr()))
    raise_error(ErrorClass::input_type, fmt::format("{} must be a str or None, not {}", name, Py_TYPE(value.ptr())->tp_name));
  return nb::cast<std::string>(value);
}

std::optional<nb::dict> dict_argument(const char* name, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!PyDict_Check(value.ptr()))
    raise_error(ErrorClass::input_type, fmt::format("{} must be a dict or None, not {}", name, Py_TYPE(value.ptr())->tp_name));
  return nb::borrow<nb::dict>(value);
}

// What the last configure call was built from, for settings(). Written under configure_mutex.
struct LastSources {
  config::FlatConfigMap document;
  config::FlatConfigMap override_map;
};
LastSources& last_sources() {
  static auto* sources = new LastSources();
  return *sources;
}

bool configure(nb::handle api_key_arg, nb::handle zarvo_host, nb::handle config_override_arg,
               nb::handle timeout_secs, nb::handle max_retries, nb::handle initial_backoff,
               nb::handle backoff_factor, bool strict) {
  std::optional<std::string> api_key = text_argument("api_key", api_key_arg);
  std::vector<std::string> hosts = host_list(zarvo_host);
  auto overrides = override_map(dict_argument("config_override", config_override_arg));
  RequestParameters parameters{count_argument("timeout_secs", timeout_secs), count_argument("max_retries", max_retries),
                               real_argument("initial_backoff", initial_backoff),
                               real_argument("backoff_factor", backoff_factor)};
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
  std::vector<std::string> problems;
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
          problems = co_await set_up_service_client(api_key, hosts, parameters);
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
        problems.insert(problems.end(), result->problems.begin(), result->problems.end());
        last_sources() = {std::move(result->document), std::move(result->override_map)};
        temporary->block_on(app::publish(std::move(*result)));
      }
    }
  }
  if (runtime_failure) raise_error(ErrorClass::base, *runtime_failure);
  if (!result) raise_error(ErrorClass::configuration, fmt::format("Failed to initialize configuration: {}", display(result.error())));

  if (obo_error) {
    util::print_line(fmt::format("Warning: Failed to initialize OBO processor: {}", *obo_error));
    problems.push_back(fmt::format("the OBO database could not be reached: {}", *obo_error));
  }
  // The module's own look at OBO, which finds it off: the process keeps one handle, but this
  // line stays as callers know it.
  if (obo_off) util::print_line("[INFO] OBO is disabled in configuration, skipping initialization");
  {
    nb::gil_scoped_release unlocked;
    flush_diagnostics();
  }
  if (strict && !problems.empty()) {
    std::string listed;
    for (const std::string& p : problems) listed += "\n  - " + p;
    py::raise_error_listing(ErrorClass::configuration,
                                fmt::format("configure(strict=True) found {} problem{}:{}", problems.size(),
                                            problems.size() == 1 ? "" : "s", listed),
                                "problems", problems);
  }
  return true;
}

// A setting's value: null, a flag, a whole number or text.
nb::object setting_value(const nlohmann::json& v) {
  if (v.is_boolean()) return nb::bool_(v.get<bool>());
  if (v.is_number_unsigned()) return nb::int_(v.get<uint64_t>());
  if (v.is_number_integer()) return nb::int_(v.get<int64_t>());
  if (v.is_string()) return nb::str(v.get_ref<const std::string&>().c_str());
  return nb::none();
}

// The resolved settings of the configuration in place, each with its value and its source.
nb::dict settings() {
  auto snapshot = app::try_get_config();
  if (!snapshot || !*snapshot) raise_error(ErrorClass::configuration, "No configuration yet: call configure() first");
  std::vector<config::ResolvedSetting> report;
  {
    nb::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> serial(configure_mutex());
    report = config::report_settings(***snapshot, last_sources().document, last_sources().override_map);
  }
  nb::dict out;
  for (const config::ResolvedSetting& r : report) {
    nb::dict entry;
    entry["value"] = setting_value(r.value);
    const std::string_view source = config::source_name(r.source);
    entry["source"] = nb::str(source.data(), source.size());
    nb::list keys, variables;
    for (std::string_view k : r.keys) keys.append(nb::str(k.data(), k.size()));
    for (std::string_view v : r.environment) variables.append(nb::str(v.data(), v.size()));
    entry["keys"] = keys;
    entry["environment"] = variables;
    out[nb::str(r.name.data(), r.name.size())] = entry;
  }
  return out;
}

}  // namespace

void bind_configure(nb::module_& m) {
  m.def("configure", &configure, nb::arg("api_key") = nb::none(), nb::arg("zarvo_host") = nb::none(),
        nb::arg("config_override") = nb::none(), nb::arg("timeout_secs") = nb::none(),
        nb::arg("max_retries") = nb::none(), nb::arg("initial_backoff") = nb::none(),
        nb::arg("backoff_factor") = nb::none(), nb::kw_only(), nb::arg("strict") = false,
        nb::sig("def configure(api_key=None, zarvo_host=None, config_override=None, timeout_secs=None, "
                "max_retries=None, initial_backoff=None, backoff_factor=None, *, strict=False)"),
        "Set up the processing configuration (and the service client when hosts are given).\n\n"
        "Must be called before any other function. Returns True. Each setting that is ignored (an unknown\n"
        "config_override key, a value of the wrong kind, an environment value that cannot be read) and\n"
        "each service or database that could not be reached gives one diagnostic line; with strict=True\n"
        "they also raise one ConfigurationError listing them all (its `problems` attribute holds them\n"
        "one by one); the configuration is in place either way. Arguments of the wrong type or value\n"
        "raise InputTypeError or InputValueError naming the argument.");
  m.def("settings", &settings, nb::sig("def settings()"),
        "The resolved settings of the configuration in place: {name: {'value', 'source', 'keys',\n"
        "'environment'}}, the source being 'argument' (config_override), 'environment', 'service document'\n"
        "or 'default'. Secrets show as '<set>'.");
}

}  // namespace zarvo::py
