// Configuration documents: nested JSON objects (the service's document and the caller's override)
// flattened to dotted keys ("RKCQF.keyBits"), merged, and mapped onto a ProcessorConfig.
#pragma once

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config/init_error.hpp"
#include "config/processor_config.hpp"
#include "util/result.hpp"

namespace zarvo::config {

// Dotted key to JSON value. Values are never objects (objects are flattened into their members).
using FlatConfigMap = std::unordered_map<std::string, nlohmann::json>;

// Flattens an object document. Anything else fails with ConfigError "Expected a JSON object".
util::Result<FlatConfigMap, InitError> json_to_config_map(const nlohmann::json& json);

// Stores every member of `object` (an object) under `prefix` + "." + name (just the name when the
// prefix is empty), members in ascending byte order of their names; nested objects recurse with
// their key as prefix; arrays and scalars are stored whole. A later insertion replaces an earlier
// one under the same key.
void flatten_json_map(const nlohmann::json& object, const std::string& prefix, FlatConfigMap& map);

// Copies every entry of `override_map` into `base`, replacing entries with the same key.
void merge_config_maps(FlatConfigMap& base, const FlatConfigMap& override_map);

// Default record, the declared settings' keys (the connection's from the database target the
// document names), the chunker type, the host check, then the environment step. Never fails;
// unknown keys and values of the wrong kind are skipped. Prints the unknown-chunker-type and
// missing-host warnings.
ProcessorConfig build_processor_config(const FlatConfigMap& map);

}  // namespace zarvo::config
