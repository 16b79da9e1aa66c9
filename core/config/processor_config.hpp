// The processing configuration: six plain records whose fields are optional, each with a built-in
// default. Consumers read it through config::resolve (settings.hpp), which fills an absent field
// with that default. The fields are declared in setting_list.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/setting_list.hpp"

namespace zarvo::config {

// The record's fields: one optional per declared setting.
#define ZARVO_RECORD_FIELD(section, field, type, ...) std::optional<type> field;

struct Sha256Config {
  ZARVO_SHA256_SETTINGS(ZARVO_RECORD_FIELD)

  static Sha256Config defaults();
};

struct JsonConfig {
  ZARVO_JSON_SETTINGS(ZARVO_RECORD_FIELD)

  static JsonConfig defaults();
};

enum class ChunkerType { AE };

struct ChunkerConfig {
  ZARVO_CHUNKER_SETTINGS(ZARVO_RECORD_FIELD)
  ChunkerType chunker_type = ChunkerType::AE;  // the only chunker there is

  static ChunkerConfig defaults();
};

// The built-in database password. It lives in this one named setting; the environment overrides it.
inline constexpr const char* kDefaultPostgresPassword = "kilnmara";

struct OboConfig {
  ZARVO_CONNECTION_SETTINGS(ZARVO_RECORD_FIELD)
  ZARVO_OBO_SETTINGS(ZARVO_RECORD_FIELD)

  static OboConfig defaults();  // reads the connection variables of the environment
};

struct CqfConfig {
  ZARVO_CQF_SETTINGS(ZARVO_RECORD_FIELD)
  std::optional<std::map<std::string, std::string>> metadata;  // the index file's; no default

  static CqfConfig defaults();  // reads TMPDIR
};

struct ProcessorConfig {
  ZARVO_TOP_SETTINGS(ZARVO_RECORD_FIELD)
  Sha256Config sha256;
  JsonConfig json;
  ChunkerConfig chunker;
  OboConfig obo;
  CqfConfig cqf;
  std::map<std::string, nlohmann::json> extra;

  // The built-in default record, computed afresh (environment reads happen now).
  static ProcessorConfig defaults();

  // Lets set and parsable environment variables override fields; then cqf.key_bits is 32 and
  // cqf.log2_slots at least kMinLog2Slots. Never fails, prints nothing.
  void update_from_env();
};

#undef ZARVO_RECORD_FIELD

// The floor that update_from_env applies to cqf.log2_slots.
inline constexpr uint32_t kMinLog2Slots = 11;

// Published configurations are immutable shared snapshots.
using ConfigSnapshot = std::shared_ptr<const ProcessorConfig>;

}  // namespace zarvo::config
