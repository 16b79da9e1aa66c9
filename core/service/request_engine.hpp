// Authenticated JSON requests to the Zarvo service with retries and back-off while the service
// cannot be reached, and plain-text posts without retries.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "service/api_error.hpp"
#include "util/result.hpp"

namespace zarvo::service {

using Json = nlohmann::json;
using JsonResult = util::Result<Json, ApiError>;

// Sends `method` ("GET", "POST", "PUT" or "DELETE") to base URL + endpoint. Connection failures
// and time-outs are retried up to `max_retries` attempts in all, waiting `initial_backoff` seconds
// and then `backoff_factor` times longer after each attempt. Only a 200 answer with a JSON body
// is a success.
runtime::Task<JsonResult> make_request(std::string method, std::string endpoint,
                                       std::optional<Json> body, std::size_t max_retries,
                                       double initial_backoff, double backoff_factor);

// make_request with the retry settings of get_config_params() at the time of the call.
runtime::Task<JsonResult> get_json(std::string endpoint);
runtime::Task<JsonResult> post_json(std::string endpoint, Json body);
runtime::Task<JsonResult> put_json(std::string endpoint, Json body);

// One POST of `text` as "text/plain"; any 2xx answer with a JSON body is a success.
runtime::Task<JsonResult> post_text(std::string endpoint, std::string text);

// Counts one finished request in the statistics of api_config_slot().
void update_stats(bool success, std::size_t retries);

}  // namespace zarvo::service
