/*
 * Turns an ApiError into two texts. display() gives one sentence per kind for the user, filled
 * from whichever fields that kind carries. diagnostic() gives the kind's name from kind_name
 * followed by those same fields, with the text escaped by quote_text. Only ServerError shows
 * status, and only ServiceUnavailable shows attempts.
 */
#include "service/api_error.hpp"

#include <fmt/format.h>

namespace zarvo::service {

std::string_view kind_name(ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::MissingApiKey: return "MissingApiKey";
    case ApiError::Kind::InvalidHostUrl: return "InvalidHostUrl";
    case ApiError::Kind::RequestError: return "RequestError";
    case ApiError::Kind::InvalidApiKey: return "InvalidApiKey";
    case ApiError::Kind::ServerError: return "ServerError";
    case ApiError::Kind::SerializationError: return "SerializationError";
    case ApiError::Kind::ServiceUnavailable: return "ServiceUnavailable";
    case ApiError::Kind::InvalidParameter: return "InvalidParameter";
    case ApiError::Kind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to Kind, so
  // every input still gets a name.
  return "Other";
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

std::string ApiError::display() const {
  switch (kind) {
    case Kind::MissingApiKey:
      return "Missing API key. Please provide an API key via parameter or DQZ_API_KEY environment "
             "variable.";
    case Kind::InvalidHostUrl: return fmt::format("Invalid Zarvo host URL: {}", text);
    case Kind::RequestError: return fmt::format("HTTP request error: {}", text);
    case Kind::InvalidApiKey:
      return "Invalid API key. Please check your credentials or generate a new API key.";
    case Kind::ServerError: return fmt::format("Server returned error {}: {}", status, text);
    case Kind::SerializationError: return fmt::format("JSON serialization error: {}", text);
    case Kind::ServiceUnavailable:
      return fmt::format("Service unavailable after {} attempts. Check if {} is running and reachable.",
                         attempts, text);
    case Kind::InvalidParameter: return fmt::format("Missing or invalid parameter: {}", text);
    // Other carries a complete message of its own, so it is shown as given.
    case Kind::Other: return text;
  }
  return text;
}

std::string ApiError::diagnostic() const {
  std::string name(kind_name(kind));
  switch (kind) {
    // These two kinds carry no fields, so the diagnostic is just the bare name.
    case Kind::MissingApiKey:
    case Kind::InvalidApiKey:
      return name;
    case Kind::ServerError:
      return fmt::format("{} {{ status: {}, message: {} }}", name, status, quote_text(text));
    case Kind::ServiceUnavailable:
      return fmt::format("{} {{ attempts: {}, host: {} }}", name, attempts, quote_text(text));
    default:
      // The remaining kinds carry only text, e.g. InvalidHostUrl("bad") for text "bad".
      return fmt::format("{}({})", name, quote_text(text));
  }
}

}  // namespace zarvo::service
