/*
 * Builds one table of every listed setting from the declaration lists and uses it three ways: to
 * check an override map key by key (unknown keys get a near-miss suggestion), to check the set
 * environment variables against their kinds, and to tell for each resolved value where it came
 * from. Keys are matched segment by segment, "*" matching one segment. Sizes and flags are checked
 * with the same document readers the configuration uses. The table's row order, which is
 * declaration order plus two hand-written rows, is also the order of the report and of the
 * first-match lookup by key.
 */
#include "config/setting_table.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "config/env.hpp"
#include "config/settings.hpp"
#include "util/ascii.hpp"

namespace zarvo::config {
namespace {

using nlohmann::json;

// What the table shows of a resolved value: a secret as "<set>".
template <Reading R, class T>
json shown(const T& value) {
  // Every value of a secret reading becomes "<set>", so it never reaches the JSON; other values
  // convert as they are.
  if constexpr (R == Reading::secret) return "<set>";
  return value;
}

// The connection fields are not resolved: absent shows as null.
template <Reading R, class T>
json shown(const std::optional<T>& value) {
  // A present optional goes through the overload above, so a secret still shows as "<set>".
  return value ? shown<R>(*value) : json();
}

// Internal readings are skipped at compile time. The lambda captures nothing, so it converts to
// the entry's plain function pointer; each call resolves the whole section and reads one field of
// it.
#define ZARVO_TABLE_ROW(section, field, type, default_value, reading, variables, keys)              \
  if constexpr (listed(Reading::reading)) {                                                        \
    table.push_back({ZARVO_SETTING_NAME(section, field), kind_of(Reading::reading),                \
                     {ZARVO_UNPAREN keys}, {ZARVO_UNPAREN variables}, [](const ProcessorConfig& c) -> json { \
                       return shown<Reading::reading>(ZARVO_RESOLVED_##section(c).field);          \
                     }});                                                                          \
  }
// Each section resolves its own record, except connection rows, which read the unresolved obo
// record; its fields are optional and take the second shown overload.
#define ZARVO_RESOLVED_top(c) resolve(c)
#define ZARVO_RESOLVED_sha256(c) resolve((c).sha256)
#define ZARVO_RESOLVED_json(c) resolve((c).json)
#define ZARVO_RESOLVED_chunker(c) resolve((c).chunker)
#define ZARVO_RESOLVED_obo(c) resolve((c).obo)
#define ZARVO_RESOLVED_connection(c) (c).obo
#define ZARVO_RESOLVED_cqf(c) resolve((c).cqf)

std::vector<SettingEntry> build_table() {
  std::vector<SettingEntry> table;
  // Rows follow the order of the lists, so when two patterns match a key, entry_for_key returns
  // the earlier declared setting.
  ZARVO_TOP_SETTINGS(ZARVO_TABLE_ROW)
  ZARVO_SHA256_SETTINGS(ZARVO_TABLE_ROW)
  ZARVO_JSON_SETTINGS(ZARVO_TABLE_ROW)
  ZARVO_CHUNKER_SETTINGS(ZARVO_TABLE_ROW)
  table.push_back({"chunker.chunker_type", ValueKind::text, {"RKCQF.chunkerType"}, {"CHUNKER_TYPE"},
                   [](const ProcessorConfig&) -> json { return "ae"; }});
  // The hand-written row above always reports "ae"; the one below, obo.use_target, always reports
  // null and lists no variables, so the environment never sets it.
  ZARVO_OBO_SETTINGS(ZARVO_TABLE_ROW)
  table.push_back({"obo.use_target", ValueKind::text, {"Dependencies.postgres-db.useTarget"}, {},
                   [](const ProcessorConfig&) -> json { return nullptr; }});
  ZARVO_CONNECTION_SETTINGS(ZARVO_TABLE_ROW)
  ZARVO_CQF_SETTINGS(ZARVO_TABLE_ROW)
  return table;
}

#undef ZARVO_TABLE_ROW

}  // namespace

const std::vector<SettingEntry>& setting_table() {
  // Built on the first call, once even when first calls race, and never freed, so the returned
  // reference stays valid until the program ends.
  static const auto* table = new std::vector<SettingEntry>(build_table());
  return *table;
}

namespace {

// A document key against a table key, "*" matching one segment.
bool key_matches(std::string_view pattern, std::string_view key) {
  // Compares one dot-separated segment at a time, and both texts must run out together. Example:
  // "Dependencies.*.host" matches "Dependencies.postgres-db.host" but not
  // "Dependencies.postgres-db", where the key ends while the pattern still has a segment, so p !=
  // k.
  while (true) {
    const size_t p = pattern.find('.');
    const size_t k = key.find('.');
    const std::string_view ps = pattern.substr(0, p);
    const std::string_view ks = key.substr(0, k);
    if (ps != "*" && ps != ks) return false;
    if (p == std::string_view::npos || k == std::string_view::npos) return p == k;
    pattern.remove_prefix(p + 1);
    key.remove_prefix(k + 1);
  }
}

// Linear over every row and every pattern; the first match wins, nullptr when none.
const SettingEntry* entry_for_key(std::string_view key) {
  for (const SettingEntry& e : setting_table())
    for (std::string_view pattern : e.keys)
      if (key_matches(pattern, key)) return &e;
  return nullptr;
}

bool digits_only(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_port_text(std::string_view text) {
  // Five digits at most keeps stoul far from overflow; leading zeros pass, so "08080" is port
  // 8080.
  if (!digits_only(text) || text.size() > 5) return false;
  const auto n = std::stoul(std::string(text));
  return n >= 1 && n <= 65535;
}

// Whether a document value is of the setting's kind: sizes and flags by the readers the
// configuration itself uses, so that the check and the reading agree; a port must be in range.
bool value_fits(ValueKind kind, const json& v) {
  // A text or secret must be a JSON string; a port is an integer from 1 to 65535 or a digit string
  // in that range.
  switch (kind) {
    case ValueKind::size:
      return document_size(v).has_value();
    case ValueKind::flag:
      return document_flag(v).has_value();
    case ValueKind::text:
    case ValueKind::secret:
      return v.is_string();
    case ValueKind::port:
      return (v.is_number_integer() && v.get<int64_t>() >= 1 && v.get<int64_t>() <= 65535) ||
             (v.is_string() && is_port_text(v.get<std::string>()));
  }
  return false;
}

std::string_view kind_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::size: return "a whole number of at least 0";
    case ValueKind::flag: return "true or false";
    case ValueKind::text:
    case ValueKind::secret: return "a string";
    case ValueKind::port: return "a port number (1 to 65535)";
  }
  return "";
}

std::string_view last_segment(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

size_t edit_distance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in one row: row[j] is the distance from the first i characters of a
  // to the first j of b, and diagonal holds the previous row's value at j - 1. Example: "maxdepth"
  // against "max_depth" gives 1, one insertion.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key nearest to an unknown one, judged on the last segments (case aside), when close.
std::string nearest_key(std::string_view key) {
  // Only last segments are compared, lowercased, so "Json.MaxDepht" is compared as "maxdepht".
  const std::string wanted = util::ascii_lowercase(last_segment(key));
  std::string best;
  size_t best_distance = 3;  // farther than two edits is no suggestion
  for (const SettingEntry& e : setting_table()) {
    for (std::string_view pattern : e.keys) {
      const size_t d = edit_distance(wanted, util::ascii_lowercase(last_segment(pattern)));
      // Strict less-than: among keys at the same distance, the first in table order stays.
      if (d < best_distance) {
        best_distance = d;
        best = std::string(pattern);
      }
    }
    // Also compares the setting's name after its first dot; for a name with no dot, find gives
    // npos and npos + 1 wraps to 0, so the whole name is used. A match there suggests the row's
    // first key, and rows without keys are passed over.
    const size_t d = edit_distance(wanted, util::ascii_lowercase(e.name.substr(e.name.find('.') + 1)));
    if (d < best_distance && !e.keys.empty()) {
      best_distance = d;
      best = std::string(e.keys.front());
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> override_problems(const FlatConfigMap& override_map) {
  // Pairs of key and message, so the sort orders the lines by key, whatever order the map yields
  // them in.
  std::vector<std::pair<std::string, std::string>> problems;  // sorted by key below
  for (const auto& [key, value] : override_map) {
    const SettingEntry* entry = entry_for_key(key);
    if (entry == nullptr) {
      const std::string near = nearest_key(key);
      problems.emplace_back(key, near.empty()
                                     ? fmt::format("config_override key '{}' is not a setting; ignored", key)
                                     : fmt::format("config_override key '{}' is not a setting (did you mean '{}'?); "
                                                   "ignored", key, near));
    } else if (!value_fits(entry->kind, value)) {
      // A secret's value is never printed; any other value appears as its JSON dump.
      problems.emplace_back(key, fmt::format("config_override key '{}' takes {}, not {}; ignored", key,
                                             kind_text(entry->kind),
                                             entry->kind == ValueKind::secret ? "that value" : value.dump()));
    }
  }
  std::sort(problems.begin(), problems.end());
  std::vector<std::string> out;
  for (auto& p : problems) out.push_back(std::move(p.second));
  return out;
}

namespace {

// Why a set variable cannot be read as `kind`; empty when it can.
std::string unreadable(ValueKind kind, const char* raw) {
  const std::string_view text(raw);
  // UTF-8 is checked before the kind, so an invalid secret or text is reported too.
  if (!env::is_valid_utf8(text)) return "is not valid UTF-8";
  switch (kind) {
    case ValueKind::size:
      return env::parse_u64(text) ? "" : "is not a whole number";
    case ValueKind::flag: {
      // Compared without regard to case; any other text is still read, as false, and the message
      // says so.
      const std::string l = util::ascii_lowercase(text);
      return (l == "1" || l == "0" || l == "true" || l == "false") ? ""
                                                                    : "is not 1, 0, true or false (read as false)";
    }
    case ValueKind::port:
      return is_port_text(text) ? "" : "is not a port number (1 to 65535)";
    case ValueKind::text:
    case ValueKind::secret:
      return "";
  }
  return "";
}

}  // namespace

std::vector<std::string> environment_problems() {
  std::vector<std::string> out;
  for (const SettingEntry& e : setting_table()) {
    for (std::string_view name : e.environment) {
      const std::string variable(name);
      const char* raw = std::getenv(variable.c_str());
      if (raw == nullptr) continue;
      const std::string why = unreadable(e.kind, raw);
      if (why.empty()) continue;
      // A secret's raw text is left out. Flag messages drop "; ignored" because such a flag is
      // read as false, not skipped.
      out.push_back(e.kind == ValueKind::secret
                        ? fmt::format("environment variable {} {}; ignored", variable, why)
                        : fmt::format("environment variable {}={:?} {}{}", variable, std::string_view(raw), why,
                                      e.kind == ValueKind::flag ? "" : "; ignored"));
    }
  }
  return out;
}

std::string_view source_name(SettingSource source) {
  switch (source) {
    case SettingSource::argument: return "argument";
    case SettingSource::environment: return "environment";
    case SettingSource::service_document: return "service document";
    case SettingSource::default_value: return "default";
  }
  return "";
}

namespace {

enum class Given { no, usable, unusable };

// Whether `map` gives the setting, and whether with a value of its kind.
Given given(const FlatConfigMap& map, const SettingEntry& e) {
  Given out = Given::no;
  // Checks every map entry against every pattern: a usable match returns at once, and an unusable
  // one is kept in case no usable one follows.
  for (const auto& [key, value] : map)
    for (std::string_view pattern : e.keys)
      if (key_matches(pattern, key)) {
        if (value_fits(e.kind, value)) return Given::usable;
        out = Given::unusable;
      }
  return out;
}

bool set_in_environment(const SettingEntry& e) {
  for (std::string_view name : e.environment) {
    const char* raw = std::getenv(std::string(name).c_str());
    // Unset or non-UTF-8 variables are passed over, so a later variable in the list can still
    // count.
    if (raw == nullptr || !env::is_valid_utf8(raw)) continue;
    // A flag is read whatever its text; other kinds only when they parse.
    if (e.kind == ValueKind::flag || unreadable(e.kind, raw).empty()) return true;
  }
  return false;
}

}  // namespace

std::vector<ResolvedSetting> report_settings(const ProcessorConfig& config, const FlatConfigMap& document,
                                             const FlatConfigMap& override_map) {
  std::vector<ResolvedSetting> out;
  for (const SettingEntry& e : setting_table()) {
    SettingSource source = SettingSource::default_value;
    // The environment wins over the override, the override over the service document, and the
    // document over the default.
    if (set_in_environment(e)) {
      source = SettingSource::environment;
    } else if (const Given by_override = given(override_map, e); by_override != Given::no) {
      // An override replaces the document's entry even when its value is then ignored.
      if (by_override == Given::usable) source = SettingSource::argument;
    } else if (given(document, e) == Given::usable) {
      source = SettingSource::service_document;
    }
    // The value comes from the row's function applied to config; the maps only decide the source.
    out.push_back({e.name, e.value(config), source, e.keys, e.environment});
  }
  return out;
}

}  // namespace zarvo::config
