// The processing configuration: six plain records whose fields are optional, each with a built-in
// default. Consumers read it through config::resolve (settings.hpp), which fills an absent field
// with that default.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::config {

struct Sha256Config {
  std::optional<bool> include_chunk_size;
  std::optional<bool> skip_sha_list;
  std::optional<std::vector<std::string>> null_msg_sha256s;

  static Sha256Config defaults();
};

struct JsonConfig {
  std::optional<uint64_t> max_buffer_size;
  std::optional<uint64_t> min_object_length;
  std::optional<bool> parse_nested;
  std::optional<bool> enable_json;
  std::optional<uint64_t> max_depth;

  static JsonConfig defaults();
};

enum class ChunkerType { AE };

struct ChunkerConfig {
  std::optional<uint64_t> min_object_length;
  std::optional<uint64_t> max_block_size;
  std::optional<uint64_t> min_block_size;
  std::optional<uint64_t> avg_block_size;
  std::optional<bool> no_skip_whitespace;
  std::optional<uint32_t> key_bits;
  ChunkerType chunker_type = ChunkerType::AE;
  std::optional<uint64_t> ae_window;

  static ChunkerConfig defaults();
};

// The built-in database password. It lives in this one named setting; the environment overrides it.
inline constexpr const char* kDefaultPostgresPassword = "kilnmara";

struct OboConfig {
  std::optional<std::string> postgres_host;
  std::optional<std::string> postgres_port;
  std::optional<std::string> postgres_user;
  std::optional<std::string> postgres_password;
  std::optional<std::string> postgres_database;
  // Prepared statements by name on each connection (faster on a direct connection; they do not
  // survive PgBouncer in transaction mode). Off when absent.
  std::optional<bool> postgres_named_statements;
  std::optional<uint64_t> max_wait_seconds;
  std::optional<uint64_t> poll_seconds;
  std::optional<bool> enable_obo;

  static OboConfig defaults();  // reads the connection variables of the environment
};

struct CqfConfig {
  std::optional<std::string> file_path;
  std::optional<std::string> file_suffix;
  std::optional<uint64_t> key_bits;
  std::optional<uint64_t> value_bits;
  std::optional<uint32_t> log2_slots;
  std::optional<bool> debug;
  std::optional<bool> auto_resize_cqf;
  std::optional<bool> enable_cqf;
  std::optional<bool> push_cqf;
  std::optional<std::map<std::string, std::string>> metadata;

  static CqfConfig defaults();  // reads TMPDIR

  // Environment step for this section: "CQF_*" variables, key_bits forced to 32, log2_slots floor.
  void update_from_env();
};

struct ProcessorConfig {
  std::optional<uint64_t> buffer_size;
  std::optional<bool> debug_mode;
  std::optional<uint64_t> max_chunk_size;
  std::optional<uint64_t> min_object_length;
  Sha256Config sha256;
  JsonConfig json;
  ChunkerConfig chunker;
  OboConfig obo;
  CqfConfig cqf;
  std::map<std::string, nlohmann::json> extra;

  // The built-in default record, computed afresh (environment reads happen now).
  static ProcessorConfig defaults();

  // Lets set and parsable environment variables override fields: the top-level variables, then
  // the cqf, obo, chunker, json and sha256 sections, in that order. Never fails, prints nothing.
  void update_from_env();

  // The section steps of update_from_env.
  void update_obo_from_env();
  void update_chunker_from_env();
  void update_json_from_env();
  void update_sha256_from_env();
};

// The floor that update_from_env applies to cqf.log2_slots.
inline constexpr uint32_t kMinLog2Slots = 11;

// Published configurations are immutable shared snapshots.
using ConfigSnapshot = std::shared_ptr<const ProcessorConfig>;

}  // namespace zarvo::config
