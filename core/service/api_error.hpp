// ApiError: every way a request to the Zarvo service can fail, with its fixed display texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo::service {

struct ApiError {
  enum class Kind {
    MissingApiKey,
    InvalidHostUrl,      // text
    RequestError,        // text: the HTTP client's description
    InvalidApiKey,
    ServerError,         // status, text (the response body)
    SerializationError,  // text: the JSON layer's description
    ServiceUnavailable,  // attempts, text (the base URL)
    InvalidParameter,    // text
    Other,               // text
  };

  Kind kind = Kind::Other;
  std::string text;
  std::uint16_t status = 0;
  std::size_t attempts = 0;

  static ApiError missing_api_key() { return {Kind::MissingApiKey, {}, 0, 0}; }
  static ApiError invalid_host_url(std::string t) { return {Kind::InvalidHostUrl, std::move(t), 0, 0}; }
  static ApiError request_error(std::string t) { return {Kind::RequestError, std::move(t), 0, 0}; }
  static ApiError invalid_api_key() { return {Kind::InvalidApiKey, {}, 0, 0}; }
  static ApiError server_error(std::uint16_t status, std::string message) {
    return {Kind::ServerError, std::move(message), status, 0};
  }
  static ApiError serialization_error(std::string t) {
    return {Kind::SerializationError, std::move(t), 0, 0};
  }
  static ApiError service_unavailable(std::size_t attempts, std::string host) {
    return {Kind::ServiceUnavailable, std::move(host), 0, attempts};
  }
  static ApiError invalid_parameter(std::string t) { return {Kind::InvalidParameter, std::move(t), 0, 0}; }
  static ApiError other(std::string t) { return {Kind::Other, std::move(t), 0, 0}; }

  // The display text, e.g. "Server returned error 500: boom".
  std::string display() const;
  // The diagnostic form: the variant name and its fields, e.g.
  // `ServerError { status: 500, message: "boom" }` or `InvalidHostUrl("No valid hosts provided")`.
  std::string diagnostic() const;

  bool operator==(const ApiError&) const = default;
};

std::string_view kind_name(ApiError::Kind kind);

// `text` in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quote_text(std::string_view text);

}  // namespace zarvo::service
