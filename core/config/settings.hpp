// The processing settings with every fallback applied: what the stages read.
//
// Each field's initialiser is the built-in default its declaration gives (setting_list.hpp; the
// default record of processor_config.hpp is built from these same values), and resolve() fills
// every absent field of a record with it. A stage never substitutes a fallback of its own.
//
//   const config::Settings settings = config::resolve(*snapshot);
//   if (settings.json.enable_json) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/processor_config.hpp"

namespace zarvo::config {

// The system's temporary directory as text: "TMPDIR" verbatim when set (even when empty), else
// "/tmp"; the empty text when the path is not valid UTF-8.
std::string temp_dir_text();

// The resolved fields: one per declared setting, initialised with its default.
#define ZARVO_RESOLVED_FIELD(section, field, type, default_value, ...) type field = default_value;

struct Sha256Settings {
  ZARVO_SHA256_SETTINGS(ZARVO_RESOLVED_FIELD)

  bool operator==(const Sha256Settings&) const = default;
};

struct JsonSettings {
  ZARVO_JSON_SETTINGS(ZARVO_RESOLVED_FIELD)

  bool operator==(const JsonSettings&) const = default;
};

struct ChunkerSettings {
  ZARVO_CHUNKER_SETTINGS(ZARVO_RESOLVED_FIELD)
  ChunkerType chunker_type = ChunkerType::AE;

  bool operator==(const ChunkerSettings&) const = default;
};

// The switch, the pool and the timings. The connection fields stay in OboConfig: a missing host,
// user or password is an error of the connection (obo/obo_postgres.hpp), not something to fill in.
struct OboSettings {
  ZARVO_OBO_SETTINGS(ZARVO_RESOLVED_FIELD)

  bool operator==(const OboSettings&) const = default;
};

struct CqfSettings {
  ZARVO_CQF_SETTINGS(ZARVO_RESOLVED_FIELD)
  std::optional<std::map<std::string, std::string>> metadata;  // no default

  bool operator==(const CqfSettings&) const = default;
};

struct Settings {
  ZARVO_TOP_SETTINGS(ZARVO_RESOLVED_FIELD)
  Sha256Settings sha256;
  JsonSettings json;
  ChunkerSettings chunker;
  OboSettings obo;
  CqfSettings cqf;

  bool operator==(const Settings&) const = default;
};

#undef ZARVO_RESOLVED_FIELD

// Every field of `config`, or its default where the field is absent (reads "TMPDIR" for the
// default of cqf.file_path).
Settings resolve(const ProcessorConfig& config);

// The same for one section.
Sha256Settings resolve(const Sha256Config& sha256);
JsonSettings resolve(const JsonConfig& json);
ChunkerSettings resolve(const ChunkerConfig& chunker);
OboSettings resolve(const OboConfig& obo);
CqfSettings resolve(const CqfConfig& cqf);

}  // namespace zarvo::config
