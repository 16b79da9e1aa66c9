#include "config/processor_config.hpp"

#include <algorithm>

#include "config/setting_reading.hpp"
#include "config/settings.hpp"

namespace zarvo::config {

// A record's default fields are its resolved settings' initialisers: one table for the default
// record and for the fallbacks of absent fields.
#define ZARVO_DEFAULT_FIELD(section, field, ...) c.field = d.field;

#define ZARVO_DEFINE_DEFAULTS(Record, Resolved, LIST) \
  Record Record::defaults() {                          \
    const Resolved d;                                  \
    Record c;                                          \
    LIST(ZARVO_DEFAULT_FIELD)                          \
    return c;                                          \
  }

ZARVO_DEFINE_DEFAULTS(Sha256Config, Sha256Settings, ZARVO_SHA256_SETTINGS)
ZARVO_DEFINE_DEFAULTS(JsonConfig, JsonSettings, ZARVO_JSON_SETTINGS)
ZARVO_DEFINE_DEFAULTS(ChunkerConfig, ChunkerSettings, ZARVO_CHUNKER_SETTINGS)
ZARVO_DEFINE_DEFAULTS(CqfConfig, CqfSettings, ZARVO_CQF_SETTINGS)

#undef ZARVO_DEFINE_DEFAULTS

namespace {

template <class T>
void set_if(std::optional<T>& field, std::optional<T> value) {
  if (value) field = std::move(value);
}

}  // namespace

// The variables of one setting, when one is set and readable, replace its field.
#define ZARVO_ENV_FIELD(section, field, type, default_value, reading, variables, keys) \
  set_if(ZARVO_SECTION(section, *this).field, read_variables<Reading::reading, type>({ZARVO_UNPAREN variables}));

OboConfig OboConfig::defaults() {
  const OboSettings d;
  OboConfig c;
#define ZARVO_CONNECTION_DEFAULT(section, field, type, default_value, reading, variables, keys) \
  c.field = read_variables<Reading::reading, type>({ZARVO_UNPAREN variables});               \
  if (!c.field) c.field = default_value;
  ZARVO_CONNECTION_SETTINGS(ZARVO_CONNECTION_DEFAULT)
#undef ZARVO_CONNECTION_DEFAULT
  ZARVO_OBO_SETTINGS(ZARVO_DEFAULT_FIELD)
  return c;
}

ProcessorConfig ProcessorConfig::defaults() {
  const Settings d;
  ProcessorConfig c;
  ZARVO_TOP_SETTINGS(ZARVO_DEFAULT_FIELD)
  c.sha256 = Sha256Config::defaults();
  c.json = JsonConfig::defaults();
  c.chunker = ChunkerConfig::defaults();
  c.obo = OboConfig::defaults();
  c.cqf = CqfConfig::defaults();
  return c;
}

#undef ZARVO_DEFAULT_FIELD

void ProcessorConfig::update_from_env() {
  ZARVO_ALL_SETTINGS(ZARVO_ENV_FIELD)
  // Every chunker type name selects AE (the only chunker there is); nothing is reported.
  if (env::read_text("CHUNKER_TYPE")) chunker.chunker_type = ChunkerType::AE;
  cqf.key_bits = 32;  // no variable: the index always uses 32-bit keys
  cqf.log2_slots = std::max(cqf.log2_slots.value_or(kMinLog2Slots), kMinLog2Slots);
}

#undef ZARVO_ENV_FIELD

}  // namespace zarvo::config
