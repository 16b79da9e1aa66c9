// The core start-up sequence: decide where the service's configuration document comes from,
// build the ProcessorConfig (defaults < service document < override < environment), store it in
// the core library's slots and bring up the OBO processor there.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/init_error.hpp"
#include "config/processor_config.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::config {

using ConfigResult = util::Result<ProcessorConfig, InitError>;

// Blocking. Outside a runtime it runs the sequence on a temporary runtime of its own; inside one
// (where blocking on another runtime could deadlock) it moves the work to a new thread with its
// own runtime and waits for it. `config_override_map` holds the top-level members of the override
// document, values still nested. No caller in the system passes `zarvo_host`; when both it and
// `api_key` are given, the document is fetched with them instead of the environment credentials.
ConfigResult configure(std::optional<std::string> api_key, std::optional<std::string> zarvo_host,
                       std::optional<std::map<std::string, nlohmann::json>> config_override_map);

// The sequence itself, as a task.
runtime::Task<ConfigResult> configure_async(
    std::optional<std::string> api_key, std::optional<std::string> zarvo_host,
    std::optional<std::map<std::string, nlohmann::json>> config_override_map);

// Initialises the service client with the key and the one host, then fetches its configuration
// document. Failures are InitError::ApiError.
runtime::Task<util::Result<nlohmann::json, InitError>> initialize_api_config(std::string api_key,
                                                                             std::string zarvo_host);

// Stores `config` in the core library's configuration slot and brings up the OBO processor in
// its OBO slot (a disabled one when OBO is off or cannot be initialised; in the latter case the
// stored configuration has OBO switched off).
runtime::Task<util::Status<InitError>> initialize_system(ProcessorConfig config);

namespace detail {
// The thread path of `configure`: runs `body` on a new thread (which marks nothing and builds its
// own runtime inside `body`) and returns its result. A `body` that throws gives
// InitError::RuntimeError "Configuration thread panicked".
ConfigResult run_on_configuration_thread(std::function<ConfigResult()> body);
}  // namespace detail

}  // namespace zarvo::config
