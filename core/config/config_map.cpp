#include "config/config_map.hpp"

#include <algorithm>
#include <vector>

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

const nlohmann::json* find(const FlatConfigMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A size is a non-negative JSON integer. The JSON library keeps integers built in C++ code as
// signed even when they are not negative; those count as sizes too, exactly like parsed ones.
std::optional<uint64_t> size_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  auto s = v->get<int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

std::optional<bool> flag_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> text_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

template <class T>
void set_if(std::optional<T>& field, std::optional<T> value) {
  if (value) field = std::move(value);
}

void apply_first_keys(const FlatConfigMap& m, ProcessorConfig& c) {
  set_if(c.buffer_size, size_of(find(m, "buffer_size")));
  set_if(c.debug_mode, flag_of(find(m, "debug_mode")));
  set_if(c.max_chunk_size, size_of(find(m, "max_chunk_size")));
  if (auto v = size_of(find(m, "GLOBAL.minObjSize"))) {
    c.min_object_length = *v;
    c.json.min_object_length = *v;
    c.chunker.min_object_length = *v;
  }
  set_if(c.sha256.include_chunk_size, flag_of(find(m, "sha256.include_chunk_size")));
  if (auto v = flag_of(find(m, "RKCQF.enterSha256nmers"))) c.sha256.skip_sha_list = !*v;
  set_if(c.json.max_buffer_size, size_of(find(m, "dqz_genai_lib.maxBodyLen")));
  set_if(c.json.parse_nested, flag_of(find(m, "dqz_genai_lib.parseNested")));
  set_if(c.json.enable_json, flag_of(find(m, "dqz_genai_lib.processPipeline.enableJSON")));
  set_if(c.json.max_depth, size_of(find(m, "dqz_genai_lib.maxJsonDepth")));
  set_if(c.chunker.max_block_size, size_of(find(m, "RKCQF.maxChunkSize")));
  set_if(c.chunker.min_block_size, size_of(find(m, "RKCQF.minChunkSize")));
  set_if(c.chunker.avg_block_size, size_of(find(m, "RKCQF.avgChunkSize")));
  if (auto v = flag_of(find(m, "RKCQF.skipWhitespace"))) c.chunker.no_skip_whitespace = !*v;
  if (auto v = size_of(find(m, "RKCQF.keyBits"))) {
    c.chunker.key_bits = static_cast<uint32_t>(*v);  // low 32 bits
  }
  if (auto v = text_of(find(m, "RKCQF.chunkerType"))) {
    // Lower-casing only matters for the comparison with the ASCII text "ae": a non-ASCII letter
    // never lower-cases to 'a' or 'e', so ASCII lower-casing gives the same answer.
    if (util::ascii_lowercase(*v) != "ae") {
      util::print_line("[WARN] Unknown chunker type '" + *v + "', using default AE chunker");
    }
    c.chunker.chunker_type = ChunkerType::AE;
  }
  set_if(c.chunker.ae_window, size_of(find(m, "RKCQF.aeWindow")));
  set_if(c.obo.enable_obo, flag_of(find(m, "dqz_genai_lib.processPipeline.enableOBO")));
}

void apply_target_section(const FlatConfigMap& m, ProcessorConfig& c) {
  auto target = text_of(find(m, "Dependencies.postgres-db.useTarget"));
  if (!target) return;
  const std::string p = "Dependencies.postgres-db.targets." + *target;
  set_if(c.obo.postgres_host, text_of(find(m, p + ".host")));
  if (const nlohmann::json* port = find(m, p + ".port")) {
    if (auto n = size_of(port)) {
      c.obo.postgres_port = std::to_string(*n);
    } else if (auto t = text_of(port)) {
      c.obo.postgres_port = std::move(*t);
    }
  }
  set_if(c.obo.postgres_user, text_of(find(m, p + ".accessKey")));
  set_if(c.obo.postgres_password, text_of(find(m, p + ".secretKey")));
  if (auto db = text_of(find(m, p + ".dbName"))) {
    c.obo.postgres_database = std::move(*db);
  } else {
    set_if(c.obo.postgres_database, text_of(find(m, p + ".database")));
  }
}

void apply_remaining_keys(const FlatConfigMap& m, ProcessorConfig& c) {
  set_if(c.obo.max_wait_seconds, size_of(find(m, "dqz_genai_lib.maxWaitSecs")));
  set_if(c.obo.poll_seconds, size_of(find(m, "dqz_genai_lib.pollSecs")));
  set_if(c.cqf.file_suffix, text_of(find(m, "GLOBAL.filenameSuffixes.index")));
  set_if(c.cqf.key_bits, size_of(find(m, "RKCQF.keyBits")));
  set_if(c.cqf.value_bits, size_of(find(m, "RKCQF.valueBits")));
  if (auto v = size_of(find(m, "RKCQF.log2Slots"))) {
    c.cqf.log2_slots = static_cast<uint32_t>(*v);  // low 32 bits
  }
  set_if(c.cqf.debug, flag_of(find(m, "RKCQF.debugCqf")));
  set_if(c.cqf.auto_resize_cqf, flag_of(find(m, "RKCQF.autoResize")));
  set_if(c.cqf.push_cqf, flag_of(find(m, "dqz_genai_lib.processPipeline.pushCQF")));
  set_if(c.cqf.enable_cqf, flag_of(find(m, "dqz_genai_lib.processPipeline.enableCQF")));
}

}  // namespace

ProcessorConfig build_processor_config(const FlatConfigMap& map) {
  ProcessorConfig config = ProcessorConfig::defaults();
  apply_first_keys(map, config);
  apply_target_section(map, config);
  if (resolve(config.obo).enable_obo && !config.obo.postgres_host) {
    util::print_line(
        "[WARNING] OBO is enabled but postgres_host is missing in configuration. OBO "
        "functionality will be disabled.");
    config.obo.enable_obo = false;
  }
  apply_remaining_keys(map, config);
  config.update_from_env();
  return config;
}

}  // namespace zarvo::config
