// The start-up sequence: decide where the service's configuration document comes from, build the
// ProcessorConfig (defaults < service document < override < environment), store it in the core
// library's slots and bring up the one OBO handle of this configuration.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_map.hpp"
#include "config/init_error.hpp"
#include "config/processor_config.hpp"
#include "obo/obo_postgres.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::app {

using config::InitError;
using config::ProcessorConfig;

// The OBO handle of one start-up, or the text of its failed initialisation.
using OboOutcome = util::Result<obo::OboPostgres, std::string>;

// What a start-up sequence built.
struct Startup {
  // The record as configured. A failed OBO initialisation switches OBO off only in the copy kept
  // in the core library's slot, not here.
  ProcessorConfig config;
  // The OBO handle brought up from config.obo: ready, or disabled (no pool) when OBO is off; the
  // error text when OBO is on and the handle could not be initialised.
  OboOutcome obo;
  // What the caller may want fixed, one line each: override keys and environment values that were
  // ignored, a service document that could not be fetched. (An OBO handle that could not be
  // brought up is in `obo`.)
  std::vector<std::string> problems;
  // The documents the record was built from, flattened: where each setting came from.
  config::FlatConfigMap document;
  config::FlatConfigMap override_map;
};

using StartupResult = util::Result<Startup, InitError>;

// Blocking. Outside a runtime it runs the sequence on a temporary runtime of its own; inside one
// (where blocking on another runtime could deadlock) it moves the work to a new thread with its
// own runtime and waits for it. `config_override_map` holds the top-level members of the override
// document, values still nested. No caller in the system passes `zarvo_host`; when both it and
// `api_key` are given, the document is fetched with them instead of the environment credentials.
StartupResult configure(std::optional<std::string> api_key, std::optional<std::string> zarvo_host,
                        std::optional<std::map<std::string, nlohmann::json>> config_override_map);

// The sequence itself, as a task.
runtime::Task<StartupResult> configure_async(
    std::optional<std::string> api_key, std::optional<std::string> zarvo_host,
    std::optional<std::map<std::string, nlohmann::json>> config_override_map);

// Initialises the service client with the key and the one host, then fetches its configuration
// document. Failures are InitError::ApiError.
runtime::Task<util::Result<nlohmann::json, InitError>> initialize_api_config(std::string api_key,
                                                                             std::string zarvo_host);

// Stores `config` in the core library's configuration slot and brings up the OBO handle, which it
// stores in the core library's OBO slot and returns (a disabled one when OBO is off; when OBO is on
// but cannot be initialised, the error text, and the stored configuration has OBO switched off).
runtime::Task<util::Result<OboOutcome, InitError>> initialize_system(ProcessorConfig config);

// Publishes what a start-up built for the entry points: the configuration snapshot, then the OBO
// handle. When the handle could not be brought up, the one published before stays.
runtime::Task<void> publish(Startup startup);

namespace detail {
// The thread path of `configure`: runs `body` on a new thread (which marks nothing and builds its
// own runtime inside `body`) and returns its result. A `body` that throws gives
// InitError::RuntimeError "Configuration thread panicked".
StartupResult run_on_configuration_thread(std::function<StartupResult()> body);
}  // namespace detail

}  // namespace zarvo::app
