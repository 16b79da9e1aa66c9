/*
 * Turns a ProcessorConfig, whose declared fields may be absent, into Settings. Each generated
 * resolve starts from the defaults in the Settings initialisers, copies over every present
 * declared field, then copies the fields that have no declaration.
 */
#include "config/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "config/env.hpp"

namespace zarvo::config {

// Unset TMPDIR gives "/tmp"; a value that is not valid UTF-8 gives the empty text; an empty TMPDIR
// is returned as it is.
std::string temp_dir_text() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr) return "/tmp";
  std::string_view path(tmpdir);
  if (!env::is_valid_utf8(path)) return "";
  return std::string(path);
}

// An absent optional leaves the field's default in place.
#define ZARVO_RESOLVE_FIELD(section, field, ...) \
  if (c.field) out.field = *c.field;

namespace {

// The fields that are not declared settings.
void resolve_undeclared(const Sha256Config&, Sha256Settings&) {}
void resolve_undeclared(const JsonConfig&, JsonSettings&) {}
void resolve_undeclared(const ChunkerConfig& c, ChunkerSettings& out) { out.chunker_type = c.chunker_type; }
void resolve_undeclared(const OboConfig&, OboSettings&) {}
void resolve_undeclared(const CqfConfig& c, CqfSettings& out) { out.metadata = c.metadata; }

}  // namespace

#define ZARVO_DEFINE_RESOLVE(Resolved, Record, LIST) \
  Resolved resolve(const Record& c) {                \
    Resolved out;                                    \
    LIST(ZARVO_RESOLVE_FIELD)                        \
    resolve_undeclared(c, out);                      \
    return out;                                      \
  }

ZARVO_DEFINE_RESOLVE(Sha256Settings, Sha256Config, ZARVO_SHA256_SETTINGS)
ZARVO_DEFINE_RESOLVE(JsonSettings, JsonConfig, ZARVO_JSON_SETTINGS)
ZARVO_DEFINE_RESOLVE(ChunkerSettings, ChunkerConfig, ZARVO_CHUNKER_SETTINGS)
ZARVO_DEFINE_RESOLVE(OboSettings, OboConfig, ZARVO_OBO_SETTINGS)
ZARVO_DEFINE_RESOLVE(CqfSettings, CqfConfig, ZARVO_CQF_SETTINGS)

#undef ZARVO_DEFINE_RESOLVE

Settings resolve(const ProcessorConfig& c) {
  Settings out;
  // Top-level fields first, then each section through its own resolve.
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
