// JSON values as Python objects: strings and member names become bytes (their UTF-8).
#pragma once

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

namespace zarvo::py {

// Lock held. Objects become dicts filled in ascending byte order of the member names.
nanobind::object json_value_to_py(const nlohmann::json& value);

}  // namespace zarvo::py
