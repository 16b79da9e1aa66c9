/*
 * Runs the configure sequence. It fetches a service document (from given credentials, the
 * environment, or an already-initialized client, or none when offline), then flattens it and
 * merges the caller's overrides over it. Next it warns about ignored settings, builds the
 * ProcessorConfig, and stores it and an OBO processor in the core slots. configure is the blocking
 * entry: it builds a temporary runtime, on a separate thread when the caller already drives one.
 * publish later moves the result into the module-layer config slot and the published OBO handle.
 * `problems` gathers fetch failures and ignored settings for the caller.
 */
#include "app/startup.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include <boost/system/system_error.hpp>

#include "app/global_state.hpp"
#include "app/service_seam.hpp"
#include "config/config_map.hpp"
#include "config/setting_table.hpp"
#include "config/env.hpp"
#include "config/settings.hpp"
#include "obo/published_handle.hpp"
#include "runtime/block_on.hpp"
#include "runtime/worker_runtime.hpp"
#include "util/output.hpp"

namespace zarvo::app {

using namespace config;

using OverrideMap = std::map<std::string, nlohmann::json>;

// The seam's text error is wrapped as InitError::api_error so callers get one error type.
runtime::Task<util::Result<nlohmann::json, InitError>> initialize_api_config(std::string api_key,
                                                                             std::string zarvo_host) {
  auto document = co_await service_initialize_and_fetch(std::move(api_key), std::move(zarvo_host));
  if (!document) co_return util::Fail(InitError::api_error(std::move(document.error())));
  co_return std::move(*document);
}

namespace {

// Steps 4 and 5: where the service document comes from (none when offline or on failure).
runtime::Task<std::optional<nlohmann::json>> fetch_service_document(
    const std::optional<std::string>& api_key, const std::optional<std::string>& zarvo_host,
    std::vector<std::string>& problems) {
  // Explicit credentials are used only when both are given. For example, a key without a host
  // falls through to the environment variables.
  if (api_key && zarvo_host) {
    auto document = co_await initialize_api_config(*api_key, *zarvo_host);
    if (document) co_return std::move(*document);
    problems.push_back("the service's configuration could not be fetched: " + display(document.error()));
    util::print_line("Failed to retrieve API configuration: " + display(document.error()) +
                     ". Falling back to default configuration.");
    co_return std::nullopt;
  }

  // A missing variable reads as empty, and both must be non-empty to be used.
  const std::string env_key = env::read_text("DQZ_API_KEY").value_or("");
  const std::string env_host = env::read_text("DQZ_ZARVO_HOST").value_or("");
  if (!env_key.empty() && !env_host.empty()) {
    auto document = co_await initialize_api_config(env_key, env_host);
    if (document) co_return std::move(*document);
    problems.push_back("the service's configuration could not be fetched: " + display(document.error()));
    util::print_line("Failed to retrieve API configuration from environment: " +
                     display(document.error()) + ". Falling back to default configuration.");
    co_return std::nullopt;
  }
  // A client initialized earlier is reused with its own settings. Its error is already text, so it
  // is not passed through display.
  if (service_client_is_initialized()) {
    auto document = co_await service_fetch_config();
    if (document) co_return std::move(*document);
    problems.push_back("the service's configuration could not be fetched: " + document.error());
    util::print_line("API credentials appear to be initialized but config retrieval failed: " +
                     document.error() + ". This may indicate an authentication problem.");
    co_return std::nullopt;
  }
  // Offline mode adds nothing to `problems`; only the notice is printed.
  util::print_line(
      "[INFO] No API credentials provided via parameters or environment variables (DQZ_API_KEY, "
      "DQZ_ZARVO_HOST). Operating in offline mode with default configuration.");
  co_return std::nullopt;
}

}  // namespace

runtime::Task<StartupResult> configure_async(std::optional<std::string> api_key,
                                            std::optional<std::string> zarvo_host,
                                            std::optional<OverrideMap> config_override_map) {
  std::vector<std::string> problems;
  std::optional<nlohmann::json> document = co_await fetch_service_document(api_key, zarvo_host, problems);

  // `base` stays empty with no document or a failed conversion. That conversion failure is printed
  // but not added to `problems`.
  FlatConfigMap base;
  if (document) {
    auto flat = json_to_config_map(*document);
    if (flat) {
      base = std::move(*flat);
    } else {
      util::print_line("Failed to convert API configuration to map: " + display(flat.error()) +
                       ". Using default configuration.");
    }
  }
  // The service's settings are copied before the overrides are merged in, so Startup keeps the two
  // maps apart.
  FlatConfigMap document_map = base;
  FlatConfigMap override_flat;
  if (config_override_map) {
    nlohmann::json override_doc = nlohmann::json::object();
    // Each override key becomes a top-level member. The map's keys are unique, so none overwrites
    // another.
    for (auto& [key, value] : *config_override_map) override_doc[key] = std::move(value);
    auto flat = json_to_config_map(override_doc);  // an object: cannot fail
    if (flat) {
      // The overrides are merged into `base`, and their flattened form is kept so
      // override_problems can check the caller's settings alone.
      merge_config_maps(base, *flat);
      override_flat = std::move(*flat);
    }
  }
  // Said once each, before the record is built: what of the caller's settings is ignored.
  std::vector<std::string> ignored = config::override_problems(override_flat);
  for (std::string& p : config::environment_problems()) ignored.push_back(std::move(p));
  // Each ignored setting is printed as a warning and also returned in `problems`.
  for (const std::string& p : ignored) util::print_line("[WARNING] configure: " + p);
  problems.insert(problems.end(), ignored.begin(), ignored.end());

  ProcessorConfig config = build_processor_config(base);
  auto obo = co_await initialize_system(config);
  // An OBO start that only disables OBO returns inside OboOutcome. Only a poisoned lock fails
  // configure here.
  if (!obo) co_return util::Fail(std::move(obo.error()));
  co_return Startup{std::move(config), std::move(*obo), std::move(problems), std::move(document_map),
                    std::move(override_flat)};
}

runtime::Task<util::Result<OboOutcome, InitError>> initialize_system(ProcessorConfig config) {
  // The config is stored before OBO is tried, so the core slot holds it even when the OBO start
  // fails.
  if (auto r = set_global_config(config); !r) co_return util::Fail(InitError::config_error(r.error()));

  if (resolve(config.obo).enable_obo) {
    util::print_line("[INFO] Initializing OBO processor with configuration");
    obo::OboPostgres processor;
    auto initialized = co_await processor.initialize(config.obo);
    if (initialized) {
      // `processor` is an lvalue, so the slot receives a copy and the original is moved into the
      // outcome.
      if (auto r = set_global_obo_processor(processor); !r) {
        co_return util::Fail(InitError::obo_error(r.error()));
      }
      util::print_line("[INFO] OBO processor initialized successfully");
      co_return OboOutcome(std::move(processor));
    }
    util::print_line("[ERROR] Failed to initialize OBO processor: " + initialized.error() +
                     ". OBO functionality will be disabled.");
    // The stored config is rewritten with OBO disabled, so the core slot matches what actually
    // runs.
    config.obo.enable_obo = false;
    if (auto r = set_global_config(config); !r) {
      co_return util::Fail(InitError::config_error(r.error()));
    }
    // Unlike the success path, a poisoned OBO lock here is only warned about.
    if (auto r = set_global_obo_processor(obo::OboPostgres{}); !r) {
      util::print_line("[WARNING] Failed to set disabled OBO processor: " + r.error());
    }
    // The outcome carries the failure text, yet configure itself still succeeds.
    co_return OboOutcome(util::Fail(std::move(initialized.error())));
  }
  util::print_line("[INFO] OBO initialization skipped (enableOBO=false)");
  if (auto r = set_global_obo_processor(obo::OboPostgres{}); !r) {
    util::print_line("[WARNING] Failed to set disabled OBO processor: " + r.error());
  }
  co_return OboOutcome(obo::OboPostgres{});
}

// The config is published first. The OBO handle is published only when the outcome holds a
// processor.
runtime::Task<void> publish(Startup startup) {
  co_await publish_config(std::move(startup.config));
  if (startup.obo) co_await obo::publish_handle(std::move(*startup.obo));
}

namespace detail {

// The worker is joined before any return, so capturing by reference outlives no local. Any
// exception from `body` becomes "Configuration thread panicked".
StartupResult run_on_configuration_thread(std::function<StartupResult()> body) {
  std::optional<StartupResult> result;
  bool panicked = false;
  try {
    std::thread worker([&] {
      try {
        result.emplace(body());
      } catch (...) {
        panicked = true;
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return util::Fail(
        InitError::runtime_error("Failed to start configuration thread: " + e.code().message()));
  }
  if (panicked || !result) return util::Fail(InitError::runtime_error("Configuration thread panicked"));
  return std::move(*result);
}

}  // namespace detail

StartupResult configure(std::optional<std::string> api_key, std::optional<std::string> zarvo_host,
                       std::optional<OverrideMap> config_override_map) {
  // A thread that already drives a runtime hands the work to a fresh thread owning its own
  // temporary runtime. The arguments are moved into the lambda.
  if (runtime::in_runtime_context()) {
    return detail::run_on_configuration_thread(
        [key = std::move(api_key), host = std::move(zarvo_host),
         overrides = std::move(config_override_map)]() mutable -> StartupResult {
          std::optional<runtime::TemporaryRuntime> rt;
          try {
            rt.emplace();
          } catch (const std::system_error& e) {
            return util::Fail(InitError::runtime_error(
                "Failed to create async runtime in blocking thread: " + e.code().message()));
          } catch (const boost::system::system_error& e) {
            return util::Fail(InitError::runtime_error(
                "Failed to create async runtime in blocking thread: " + e.code().message()));
          }
          return rt->block_on(
              configure_async(std::move(key), std::move(host), std::move(overrides)));
        });
  }
  // Otherwise the runtime is built on the calling thread, and either construction error is
  // returned as InitError.
  std::optional<runtime::TemporaryRuntime> rt;
  try {
    rt.emplace();
  } catch (const std::system_error& e) {
    return util::Fail(
        InitError::runtime_error("Failed to create async runtime: " + e.code().message()));
  } catch (const boost::system::system_error& e) {
    return util::Fail(
        InitError::runtime_error("Failed to create async runtime: " + e.code().message()));
  }
  return rt->block_on(
      configure_async(std::move(api_key), std::move(zarvo_host), std::move(config_override_map)));
}

}  // namespace zarvo::app
