// The start-up sequence's contact with the service client: the three calls it makes, with the
// service's errors turned into the texts the sequence prints. None of the texts contains the API
// key.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::app {

// The client's `is_initialized`.
bool service_client_is_initialized();

// The client's `initialize` with the key and the one-host list, then its `get_config`; either
// failure is returned as the service error's diagnostic text (variant name and fields, as
// InitError::ApiError displays it).
runtime::Task<util::Result<nlohmann::json, std::string>> service_initialize_and_fetch(
    std::string api_key, std::string zarvo_host);

// The client's `get_config` with its current settings; a failure is returned as the service
// error's display text.
runtime::Task<util::Result<nlohmann::json, std::string>> service_fetch_config();

}  // namespace zarvo::app
