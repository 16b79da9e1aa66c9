// InitError: how the start-up sequence fails.
#pragma once

#include <string>

namespace zarvo::config {

struct InitError {
  enum class Kind {
    ApiError,            // "API error: {}"; detail is the service error's diagnostic text
    ConfigError,         // "Configuration error: {}"
    OboError,            // "OBO initialization error: {}"
    RuntimeError,        // "Runtime error: {}"
    SerializationError,  // "Serialization error: {}"; detail is the JSON error's own text
  };

  Kind kind;
  std::string detail;

  static InitError api_error(std::string diagnostic) { return {Kind::ApiError, std::move(diagnostic)}; }
  static InitError config_error(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static InitError obo_error(std::string text) { return {Kind::OboError, std::move(text)}; }
  static InitError runtime_error(std::string text) { return {Kind::RuntimeError, std::move(text)}; }
  static InitError serialization_error(std::string text) {
    return {Kind::SerializationError, std::move(text)};
  }

  bool operator==(const InitError&) const = default;
};

// The display text, for example "Configuration error: Expected a JSON object".
std::string display(const InitError& error);

}  // namespace zarvo::config
