#include "config/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "config/env.hpp"

namespace zarvo::config {

std::string temp_dir_text() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr) return "/tmp";
  std::string_view path(tmpdir);
  if (!env::is_valid_utf8(path)) return "";
  return std::string(path);
}

Sha256Settings resolve(const Sha256Config& c) {
  const Sha256Settings d;
  return {
      .include_chunk_size = c.include_chunk_size.value_or(d.include_chunk_size),
      .skip_sha_list = c.skip_sha_list.value_or(d.skip_sha_list),
      .null_msg_sha256s = c.null_msg_sha256s.value_or(d.null_msg_sha256s),
  };
}

JsonSettings resolve(const JsonConfig& c) {
  const JsonSettings d;
  return {
      .max_buffer_size = c.max_buffer_size.value_or(d.max_buffer_size),
      .min_object_length = c.min_object_length.value_or(d.min_object_length),
      .parse_nested = c.parse_nested.value_or(d.parse_nested),
      .enable_json = c.enable_json.value_or(d.enable_json),
      .max_depth = c.max_depth.value_or(d.max_depth),
  };
}

ChunkerSettings resolve(const ChunkerConfig& c) {
  const ChunkerSettings d;
  return {
      .min_object_length = c.min_object_length.value_or(d.min_object_length),
      .max_block_size = c.max_block_size.value_or(d.max_block_size),
      .min_block_size = c.min_block_size.value_or(d.min_block_size),
      .avg_block_size = c.avg_block_size.value_or(d.avg_block_size),
      .no_skip_whitespace = c.no_skip_whitespace.value_or(d.no_skip_whitespace),
      .key_bits = c.key_bits.value_or(d.key_bits),
      .chunker_type = c.chunker_type,
      .ae_window = c.ae_window.value_or(d.ae_window),
  };
}

OboSettings resolve(const OboConfig& c) {
  const OboSettings d;
  return {
      .enable_obo = c.enable_obo.value_or(d.enable_obo),
      .max_wait_seconds = c.max_wait_seconds.value_or(d.max_wait_seconds),
      .poll_seconds = c.poll_seconds.value_or(d.poll_seconds),
  };
}

CqfSettings resolve(const CqfConfig& c) {
  const CqfSettings d;
  return {
      .file_path = c.file_path ? *c.file_path : temp_dir_text(),
      .file_suffix = c.file_suffix.value_or(d.file_suffix),
      .key_bits = c.key_bits.value_or(d.key_bits),
      .value_bits = c.value_bits.value_or(d.value_bits),
      .log2_slots = c.log2_slots.value_or(d.log2_slots),
      .debug = c.debug.value_or(d.debug),
      .auto_resize_cqf = c.auto_resize_cqf.value_or(d.auto_resize_cqf),
      .enable_cqf = c.enable_cqf.value_or(d.enable_cqf),
      .push_cqf = c.push_cqf.value_or(d.push_cqf),
      .metadata = c.metadata,
  };
}

Settings resolve(const ProcessorConfig& c) {
  const Settings d;
  return {
      .buffer_size = c.buffer_size.value_or(d.buffer_size),
      .debug_mode = c.debug_mode.value_or(d.debug_mode),
      .max_chunk_size = c.max_chunk_size.value_or(d.max_chunk_size),
      .min_object_length = c.min_object_length.value_or(d.min_object_length),
      .sha256 = resolve(c.sha256),
      .json = resolve(c.json),
      .chunker = resolve(c.chunker),
      .obo = resolve(c.obo),
      .cqf = resolve(c.cqf),
  };
}

}  // namespace zarvo::config
