/*
 * Renders an InitError as its kind's fixed prefix followed by the detail. For example, an OboError
 * with detail "no pool" reads "OBO initialization error: no pool".
 */
#include "config/init_error.hpp"

namespace zarvo::config {

std::string display(const InitError& error) {
  const char* prefix = "";
  switch (error.kind) {
    case InitError::Kind::ApiError: prefix = "API error: "; break;
    case InitError::Kind::ConfigError: prefix = "Configuration error: "; break;
    case InitError::Kind::OboError: prefix = "OBO initialization error: "; break;
    case InitError::Kind::RuntimeError: prefix = "Runtime error: "; break;
    case InitError::Kind::SerializationError: prefix = "Serialization error: "; break;
  }
  return prefix + error.detail;
}

}  // namespace zarvo::config
