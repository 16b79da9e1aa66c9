// Python values as JSON values, for the override document of configure.
#pragma once

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace zarvo::py {

// A value that has no JSON form; the message is the rejection text.
struct JsonConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Lock held. Raises JsonConversionError with "Invalid float value: {}", "Unsupported Python
// type: {}" or "Dictionary key is not a string: {}"; interpreter errors propagate.
nlohmann::json py_value_to_json(nanobind::handle value);

}  // namespace zarvo::py
