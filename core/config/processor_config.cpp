#include "config/processor_config.hpp"

#include <algorithm>
#include <cstdlib>

#include "config/env.hpp"

namespace zarvo::config {

Sha256Config Sha256Config::defaults() { return {false, false, std::vector<std::string>{}}; }
JsonConfig JsonConfig::defaults() { return {16777216, 64, true, true}; }
ChunkerConfig ChunkerConfig::defaults() { return {64, 192, 64, 128, false, 32, ChunkerType::AE, 64}; }

OboConfig OboConfig::defaults() {
  // Read in this order: host, port, user, password, database (first, then second variable each).
  OboConfig c;
  c.postgres_host = env::read_text_either("POSTGRES_HOST", "DQZ_POSTGRES_HOST");
  auto port = env::read_text_either("POSTGRES_PORT", "DQZ_POSTGRES_PORT");
  c.postgres_port = port ? std::move(*port) : std::string("5432");
  auto user = env::read_text_either("POSTGRES_USER", "DQZ_POSTGRES_USER");
  c.postgres_user = user ? std::move(*user) : std::string("postgres");
  auto password = env::read_text_either("POSTGRES_PASSWORD", "DQZ_POSTGRES_PASSWORD");
  c.postgres_password = password ? std::move(*password) : std::string(kDefaultPostgresPassword);
  auto database = env::read_text_either("POSTGRES_DATABASE", "DQZ_POSTGRES_DATABASE");
  c.postgres_database = database ? std::move(*database) : std::string("obo_db");
  c.max_wait_seconds = 30;
  c.poll_seconds = 5;
  c.enable_obo = false;
  return c;
}

namespace {

// The system's temporary directory: TMPDIR verbatim when set (even when empty), else "/tmp".
// A directory whose path is not valid UTF-8 cannot be held as text and gives the empty text.
std::string temp_dir_text() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr) return "/tmp";
  std::string_view path(tmpdir);
  if (!env::is_valid_utf8(path)) return "";
  return std::string(path);
}

}  // namespace

CqfConfig CqfConfig::defaults() {
  CqfConfig c;
  c.file_path = temp_dir_text();
  c.file_suffix = ".ccqf";
  c.key_bits = 32;
  c.value_bits = 12;
  c.log2_slots = 12;
  c.debug = false;
  c.auto_resize_cqf = true;
  c.enable_cqf = false;
  c.push_cqf = false;
  return c;
}

ProcessorConfig ProcessorConfig::defaults() {
  ProcessorConfig c;
  c.sha256 = Sha256Config::defaults();
  c.obo = OboConfig::defaults();
  c.cqf = CqfConfig::defaults();
  c.buffer_size = 16777216;
  c.debug_mode = false;
  c.max_chunk_size = 4096;
  c.min_object_length = 64;
  c.json = JsonConfig::defaults();
  c.chunker = ChunkerConfig::defaults();
  return c;
}

namespace {

template <class T>
void set_if(std::optional<T>& field, std::optional<T> value) {
  if (value) field = std::move(value);
}

}  // namespace

void ProcessorConfig::update_from_env() {
  set_if(buffer_size, env::read_u64("BUFFER_SIZE"));
  set_if(debug_mode, env::read_flag("DEBUG_MODE"));
  set_if(max_chunk_size, env::read_u64("MAX_CHUNK_SIZE"));
  set_if(min_object_length, env::read_u64("MIN_OBJECT_LENGTH"));
  cqf.update_from_env();
  update_obo_from_env();
  update_chunker_from_env();
  update_json_from_env();
  update_sha256_from_env();
}

void CqfConfig::update_from_env() {
  set_if(file_path, env::read_text("CQF_FILE_PATH"));
  set_if(file_suffix, env::read_text("CQF_FILE_SUFFIX"));
  key_bits = 32;  // no variable: the index always uses 32-bit keys
  set_if(value_bits, env::read_u64("CQF_VALUE_BITS"));
  uint32_t candidate = kMinLog2Slots;
  if (auto v = env::read_u32("CQF_LOG2_SLOTS")) {
    candidate = *v;
  } else if (log2_slots) {
    candidate = *log2_slots;
  }
  log2_slots = std::max(candidate, kMinLog2Slots);
  set_if(debug, env::read_flag("CQF_DEBUG"));
  set_if(auto_resize_cqf, env::read_flag("CQF_AUTO_RESIZE"));
  set_if(push_cqf, env::read_flag("CQF_PUSH_CQF"));
  set_if(enable_cqf, env::read_flag("CQF_ENABLE_CQF"));
}

void ProcessorConfig::update_obo_from_env() {
  set_if(obo.postgres_host, env::read_text_either("POSTGRES_HOST", "DQZ_POSTGRES_HOST"));
  set_if(obo.postgres_port, env::read_text_either("POSTGRES_PORT", "DQZ_POSTGRES_PORT"));
  set_if(obo.postgres_user, env::read_text_either("POSTGRES_USER", "DQZ_POSTGRES_USER"));
  set_if(obo.postgres_password, env::read_text_either("POSTGRES_PASSWORD", "DQZ_POSTGRES_PASSWORD"));
  set_if(obo.postgres_database, env::read_text_either("POSTGRES_DATABASE", "DQZ_POSTGRES_DATABASE"));
  set_if(obo.enable_obo, env::read_flag("ENABLE_OBO"));
  set_if(obo.max_wait_seconds, env::read_u64("OBO_MAX_WAIT_SECONDS"));
  set_if(obo.poll_seconds, env::read_u64("OBO_POLL_SECONDS"));
}

void ProcessorConfig::update_chunker_from_env() {
  set_if(chunker.min_block_size, env::read_u64("CHUNKER_MIN_BLOCK_SIZE"));
  set_if(chunker.max_block_size, env::read_u64("CHUNKER_MAX_BLOCK_SIZE"));
  set_if(chunker.avg_block_size, env::read_u64("CHUNKER_AVG_BLOCK_SIZE"));
  if (auto skip = env::read_flag("CHUNKER_SKIP_WHITESPACE")) chunker.no_skip_whitespace = !*skip;
  set_if(chunker.key_bits, env::read_u32("CHUNKER_KEY_BITS"));
  // Every chunker type name selects AE (the only chunker there is); nothing is reported.
  if (env::read_text("CHUNKER_TYPE")) chunker.chunker_type = ChunkerType::AE;
  set_if(chunker.ae_window, env::read_u64("CHUNKER_AE_WINDOW"));
}

void ProcessorConfig::update_json_from_env() {
  set_if(json.max_buffer_size, env::read_u64("JSON_MAX_BUFFER_SIZE"));
  set_if(json.min_object_length, env::read_u64("JSON_MIN_OBJECT_LENGTH"));
  set_if(json.parse_nested, env::read_flag("JSON_PARSE_NESTED"));
  set_if(json.enable_json, env::read_flag("ENABLE_JSON"));
}

void ProcessorConfig::update_sha256_from_env() {
  set_if(sha256.include_chunk_size, env::read_flag("SHA256_INCLUDE_CHUNK_SIZE"));
  set_if(sha256.skip_sha_list, env::read_flag("SHA256_SKIP_SHA_LIST"));
}

}  // namespace zarvo::config
