// The start-up sequence's only contact with the service client.
//
// These three functions are the whole dependency of the configuration subsystem on the service
// client; everything else in this folder works without it. Until the client is linked in, the
// client reports that it is not initialised and both fetches fail with a fixed text. Wiring the real
// client means replacing the bodies in service_seam.cpp (and nothing else):
//   - service_client_is_initialized: the client's `is_initialized`;
//   - service_initialize_and_fetch: the client's `initialize` with the key and the one-host list,
//     then its `get_config`; either failure is returned as the service error's diagnostic text
//     (variant name and fields, as InitError::ApiError displays it);
//   - service_fetch_config: the client's `get_config` with its current settings; a failure is
//     returned as the service error's display text.
// None of the texts may contain the API key.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::config {

bool service_client_is_initialized();

runtime::Task<util::Result<nlohmann::json, std::string>> service_initialize_and_fetch(
    std::string api_key, std::string zarvo_host);

runtime::Task<util::Result<nlohmann::json, std::string>> service_fetch_config();

}  // namespace zarvo::config
