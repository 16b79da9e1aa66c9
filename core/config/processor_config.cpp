#include "config/processor_config.hpp"

#include <algorithm>
#include <cstdlib>

#include "config/env.hpp"
#include "config/settings.hpp"

namespace zarvo::config {

// The literal defaults are the initialisers of the settings structs (settings.hpp): one table for
// the default record and for the fallbacks of absent fields.

Sha256Config Sha256Config::defaults() {
  const Sha256Settings d;
  return {
      .include_chunk_size = d.include_chunk_size,
      .skip_sha_list = d.skip_sha_list,
      .null_msg_sha256s = d.null_msg_sha256s,
  };
}

JsonConfig JsonConfig::defaults() {
  const JsonSettings d;
  return {
      .max_buffer_size = d.max_buffer_size,
      .min_object_length = d.min_object_length,
      .parse_nested = d.parse_nested,
      .enable_json = d.enable_json,
      .max_depth = d.max_depth,
  };
}

ChunkerConfig ChunkerConfig::defaults() {
  const ChunkerSettings d;
  return {
      .min_object_length = d.min_object_length,
      .max_block_size = d.max_block_size,
      .min_block_size = d.min_block_size,
      .avg_block_size = d.avg_block_size,
      .no_skip_whitespace = d.no_skip_whitespace,
      .key_bits = d.key_bits,
      .chunker_type = d.chunker_type,
      .ae_window = d.ae_window,
  };
}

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
  const OboSettings d;
  c.max_wait_seconds = d.max_wait_seconds;
  c.poll_seconds = d.poll_seconds;
  c.enable_obo = d.enable_obo;
  return c;
}

CqfConfig CqfConfig::defaults() {
  const CqfSettings d;
  return {
      .file_path = temp_dir_text(),
      .file_suffix = d.file_suffix,
      .key_bits = d.key_bits,
      .value_bits = d.value_bits,
      .log2_slots = d.log2_slots,
      .debug = d.debug,
      .auto_resize_cqf = d.auto_resize_cqf,
      .enable_cqf = d.enable_cqf,
      .push_cqf = d.push_cqf,
      .metadata = std::nullopt,
  };
}

ProcessorConfig ProcessorConfig::defaults() {
  // Built in this order for the environment reads: sha256, obo, cqf, then the rest.
  Sha256Config sha256 = Sha256Config::defaults();
  OboConfig obo = OboConfig::defaults();
  CqfConfig cqf = CqfConfig::defaults();
  const Settings d;
  return {
      .buffer_size = d.buffer_size,
      .debug_mode = d.debug_mode,
      .max_chunk_size = d.max_chunk_size,
      .min_object_length = d.min_object_length,
      .sha256 = std::move(sha256),
      .json = JsonConfig::defaults(),
      .chunker = ChunkerConfig::defaults(),
      .obo = std::move(obo),
      .cqf = std::move(cqf),
      .extra = {},
  };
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
  set_if(obo.postgres_named_statements, env::read_flag("POSTGRES_NAMED_STATEMENTS"));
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
  set_if(json.max_depth, env::read_u64("JSON_MAX_DEPTH"));
}

void ProcessorConfig::update_sha256_from_env() {
  set_if(sha256.include_chunk_size, env::read_flag("SHA256_INCLUDE_CHUNK_SIZE"));
  set_if(sha256.skip_sha_list, env::read_flag("SHA256_SKIP_SHA_LIST"));
}

}  // namespace zarvo::config
