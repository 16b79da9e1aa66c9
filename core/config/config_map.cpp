#include "config/config_map.hpp"

#include <algorithm>
#include <vector>

#include "config/setting_reading.hpp"
#include "config/settings.hpp"
#include "util/ascii.hpp"
#include "util/output.hpp"

namespace zarvo::config {

util::Result<FlatConfigMap, InitError> json_to_config_map(const nlohmann::json& json) {
  if (!json.is_object()) return util::Fail(InitError::config_error("Expected a JSON object"));
  FlatConfigMap map;
  flatten_json_map(json, "", map);
  return map;
}

void flatten_json_map(const nlohmann::json& object, const std::string& prefix, FlatConfigMap& map) {
  // Sort explicitly so that the order does not depend on the JSON object type in use.
  std::vector<const std::string*> names;
  names.reserve(object.size());
  for (const auto& [name, value] : object.items()) {
    (void)value;
    names.push_back(&name);
  }
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
    return std::string_view(*a).compare(std::string_view(*b)) < 0;  // byte order (unsigned char)
  });
  for (const std::string* name : names) {
    const nlohmann::json& value = object.at(*name);
    std::string key = prefix.empty() ? *name : prefix + "." + *name;
    if (value.is_object()) {
      flatten_json_map(value, key, map);
    } else {
      map.insert_or_assign(std::move(key), value);
    }
  }
}

void merge_config_maps(FlatConfigMap& base, const FlatConfigMap& override_map) {
  for (const auto& [key, value] : override_map) base.insert_or_assign(key, value);
}

namespace {

// Every declared setting's keys, the connection's read from the target that
// "Dependencies.postgres-db.useTarget" names.
void apply_declared_keys(const FlatConfigMap& m, ProcessorConfig& c) {
  std::optional<std::string> target;
  if (auto it = m.find("Dependencies.postgres-db.useTarget"); it != m.end()) target = document_text(it->second);
#define ZARVO_KEY_FIELD(section, field, type, default_value, reading, variables, keys)                         \
  if (auto value = read_document<Reading::reading, type>(m, {ZARVO_UNPAREN keys}, target)) \
    ZARVO_SECTION(section, c).field = std::move(value);
  ZARVO_ALL_SETTINGS(ZARVO_KEY_FIELD)
#undef ZARVO_KEY_FIELD
}

void apply_chunker_type(const FlatConfigMap& m, ProcessorConfig& c) {
  const auto it = m.find("RKCQF.chunkerType");
  if (it == m.end()) return;
  if (auto v = document_text(it->second)) {
    // Lower-casing only matters for the comparison with the ASCII text "ae": a non-ASCII letter
    // never lower-cases to 'a' or 'e', so ASCII lower-casing gives the same answer.
    if (util::ascii_lowercase(*v) != "ae") {
      util::print_line("[WARN] Unknown chunker type '" + *v + "', using default AE chunker");
    }
    c.chunker.chunker_type = ChunkerType::AE;
  }
}

}  // namespace

ProcessorConfig build_processor_config(const FlatConfigMap& map) {
  ProcessorConfig config = ProcessorConfig::defaults();
  apply_declared_keys(map, config);
  apply_chunker_type(map, config);
  if (resolve(config.obo).enable_obo && !config.obo.postgres_host) {
    util::print_line(
        "[WARNING] OBO is enabled but postgres_host is missing in configuration. OBO "
        "functionality will be disabled.");
    config.obo.enable_obo = false;
  }
  config.update_from_env();
  return config;
}

}  // namespace zarvo::config
