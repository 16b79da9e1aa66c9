// The service's endpoints as named operations.
#pragma once

#include <string>
#include <string_view>

#include "service/request_engine.hpp"

namespace zarvo::service {

// GET "/v1/config": the configuration document.
runtime::Task<JsonResult> get_config();

// PUT "/v1/storage/<object_path>" with {"data": base64(data), "encoding": "base64"}. Each "/"
// separated segment of the path is percent-encoded; "." and ".." segments are refused.
runtime::Task<JsonResult> put_storage_object(std::string object_path, std::string data);

// POST "/v1/queue/<queue_name>" with `message` as text, without retries.
runtime::Task<JsonResult> post_to_queue(std::string queue_name, std::string message);

// The request paths of the two operations above (exposed for tests).
util::Result<std::string, ApiError> storage_endpoint(std::string_view object_path);
util::Result<std::string, ApiError> queue_endpoint(std::string_view queue_name);

}  // namespace zarvo::service
