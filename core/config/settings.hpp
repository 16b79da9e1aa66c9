// The processing settings with every fallback applied: what the stages read.
//
// Each field's initialiser is the built-in default of the configuration record (the default record
// of processor_config.hpp is built from these same values), and resolve() fills every absent field
// of a record with it. A stage never substitutes a fallback of its own.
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

struct Sha256Settings {
  bool include_chunk_size = false;
  bool skip_sha_list = false;
  std::vector<std::string> null_msg_sha256s;

  bool operator==(const Sha256Settings&) const = default;
};

struct JsonSettings {
  uint64_t max_buffer_size = 16777216;
  uint64_t min_object_length = 64;
  bool parse_nested = true;
  bool enable_json = true;
  // JSON nesting past this many levels is not read: the JSON stage stops there and the guard reads
  // the rest as plain text.
  uint64_t max_depth = 512;

  bool operator==(const JsonSettings&) const = default;
};

struct ChunkerSettings {
  uint64_t min_object_length = 64;
  uint64_t max_block_size = 192;
  uint64_t min_block_size = 64;
  uint64_t avg_block_size = 128;
  bool no_skip_whitespace = false;
  uint32_t key_bits = 32;
  ChunkerType chunker_type = ChunkerType::AE;
  uint64_t ae_window = 64;

  bool operator==(const ChunkerSettings&) const = default;
};

// The switch and the timings. The connection fields stay in OboConfig: a missing host, user or
// password is an error of the connection (obo/obo_postgres.hpp), not something to fill in.
struct OboSettings {
  bool enable_obo = false;
  uint64_t max_wait_seconds = 30;
  uint64_t poll_seconds = 5;

  bool operator==(const OboSettings&) const = default;
};

struct CqfSettings {
  std::string file_path;  // an absent path resolves to the system's temporary directory
  std::string file_suffix = ".ccqf";
  uint64_t key_bits = 32;
  uint64_t value_bits = 12;
  uint32_t log2_slots = 12;
  bool debug = false;
  bool auto_resize_cqf = true;
  bool enable_cqf = false;
  bool push_cqf = false;
  std::optional<std::map<std::string, std::string>> metadata;  // no default

  bool operator==(const CqfSettings&) const = default;
};

struct Settings {
  uint64_t buffer_size = 16777216;
  bool debug_mode = false;
  uint64_t max_chunk_size = 4096;
  uint64_t min_object_length = 64;
  Sha256Settings sha256;
  JsonSettings json;
  ChunkerSettings chunker;
  OboSettings obo;
  CqfSettings cqf;

  bool operator==(const Settings&) const = default;
};

// Every field of `config`, or its default where the field is absent. Reads "TMPDIR" only when
// cqf.file_path is absent.
Settings resolve(const ProcessorConfig& config);

// The same for one section.
Sha256Settings resolve(const Sha256Config& sha256);
JsonSettings resolve(const JsonConfig& json);
ChunkerSettings resolve(const ChunkerConfig& chunker);
OboSettings resolve(const OboConfig& obo);
CqfSettings resolve(const CqfConfig& cqf);

// The system's temporary directory as text: "TMPDIR" verbatim when set (even when empty), else
// "/tmp"; the empty text when the path is not valid UTF-8.
std::string temp_dir_text();

}  // namespace zarvo::config
