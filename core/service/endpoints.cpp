/*
 * Turns named service operations into request paths and bodies, then hands them to the generic
 * senders of the request engine. Storage paths and queue names are checked and percent-encoded
 * first. A failure there ends the operation before any request is sent. Storage uploads go through
 * put_json, which retries as configured. Queue posts go through post_text and are sent once.
 */
#include "service/endpoints.hpp"

#include <openssl/evp.h>

#include "service/url.hpp"

namespace zarvo::service {

using runtime::Task;
using util::Fail;

namespace {

std::string base64_encode(std::string_view data) {
  // Each started 3-byte group yields 4 characters, e.g. 5 bytes give 8. The resize trims to the
  // count EVP_EncodeBlock reports, and empty input skips the call and gives "".
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (!data.empty()) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
  }
  return out;
}

bool is_dot_segment(std::string_view segment) { return segment == "." || segment == ".."; }

}  // namespace

// Values become path segments of their own: each is percent-encoded, so it cannot end the path
// (no "?" or "#" gets through) and cannot climb out of it (no "." or ".." segment is accepted).
util::Result<std::string, ApiError> storage_endpoint(std::string_view object_path) {
  if (object_path.empty()) return Fail(ApiError::invalid_parameter("Object path cannot be empty"));
  std::string endpoint = "/v1/storage/";
  std::size_t start = 0;
  for (;;) {
    auto slash = object_path.find('/', start);
    // The segment runs to the next slash or to the end. "a//b" keeps an empty middle segment, and
    // "a/" ends in an empty one, giving "/v1/storage/a/". For "a/../b" the ".." segment is
    // refused.
    auto segment = object_path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                              : slash - start);
    if (is_dot_segment(segment))
      return Fail(ApiError::invalid_parameter("Object path cannot contain '.' or '..' segments"));
    append_encoded_segment(endpoint, segment);
    if (slash == std::string_view::npos) break;
    endpoint += '/';
    start = slash + 1;
  }
  return endpoint;
}

util::Result<std::string, ApiError> queue_endpoint(std::string_view queue_name) {
  if (queue_name.empty()) return Fail(ApiError::invalid_parameter("Queue name cannot be empty"));
  // The name is a single segment, so the same dot rule applies to the whole name.
  if (is_dot_segment(queue_name))
    return Fail(ApiError::invalid_parameter("Queue name cannot be '.' or '..'"));
  std::string endpoint = "/v1/queue/";
  append_encoded_segment(endpoint, queue_name);
  return endpoint;
}

Task<JsonResult> get_config() { co_return co_await get_json("/v1/config"); }

Task<JsonResult> put_storage_object(std::string object_path, std::string data) {
  auto endpoint = storage_endpoint(object_path);
  if (!endpoint) co_return Fail(endpoint.error());
  Json body = Json::object();
  // The raw bytes are base64-encoded so that arbitrary binary data fits into a JSON string.
  body["data"] = base64_encode(data);
  body["encoding"] = "base64";
  co_return co_await put_json(std::move(*endpoint), std::move(body));
}

Task<JsonResult> post_to_queue(std::string queue_name, std::string message) {
  auto endpoint = queue_endpoint(queue_name);
  if (!endpoint) co_return Fail(endpoint.error());
  co_return co_await post_text(std::move(*endpoint), std::move(message));
}

}  // namespace zarvo::service
