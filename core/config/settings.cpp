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

#define ZARVO_RESOLVE_FIELD(section, field, ...) \
  if (c.field) out.field = *c.field;

Sha256Settings resolve(const Sha256Config& c) {
  Sha256Settings out;
  ZARVO_SHA256_SETTINGS(ZARVO_RESOLVE_FIELD)
  return out;
}

JsonSettings resolve(const JsonConfig& c) {
  JsonSettings out;
  ZARVO_JSON_SETTINGS(ZARVO_RESOLVE_FIELD)
  return out;
}

ChunkerSettings resolve(const ChunkerConfig& c) {
  ChunkerSettings out;
  ZARVO_CHUNKER_SETTINGS(ZARVO_RESOLVE_FIELD)
  out.chunker_type = c.chunker_type;
  return out;
}

OboSettings resolve(const OboConfig& c) {
  OboSettings out;
  ZARVO_OBO_SETTINGS(ZARVO_RESOLVE_FIELD)
  return out;
}

CqfSettings resolve(const CqfConfig& c) {
  CqfSettings out;
  ZARVO_CQF_SETTINGS(ZARVO_RESOLVE_FIELD)
  out.metadata = c.metadata;
  return out;
}

Settings resolve(const ProcessorConfig& c) {
  Settings out;
  ZARVO_TOP_SETTINGS(ZARVO_RESOLVE_FIELD)
  out.sha256 = resolve(c.sha256);
  out.json = resolve(c.json);
  out.chunker = resolve(c.chunker);
  out.obo = resolve(c.obo);
  out.cqf = resolve(c.cqf);
  return out;
}

#undef ZARVO_RESOLVE_FIELD

}  // namespace zarvo::config
