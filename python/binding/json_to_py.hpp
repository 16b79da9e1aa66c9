// JSON values as Python objects: strings and member names become bytes (their UTF-8).
#pragma once

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "processors/json/flat_object_changes.hpp"

namespace zarvo::py {

// Lock held. Objects become dicts filled in ascending byte order of the member names.
nanobind::object json_value_to_py(const nlohmann::json& value);

// The dict of the flat object that `changes` make of `previous` (the dict of the snapshot before,
// as this function built it, or an invalid handle before the first): a new dict, filled in
// ascending byte order of the paths like json_value_to_py's, which shares the key and value
// objects of the members that did not change. Lock held.
nanobind::object flat_snapshot_to_py(nanobind::handle previous, const processors::FlatObjectChanges& changes);

}  // namespace zarvo::py
