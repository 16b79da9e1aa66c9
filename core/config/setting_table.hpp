// Every setting a caller can give, in one table built from their declarations
// (setting_list.hpp): its name in the resolved settings, the keys that set it in a configuration
// document (the service's, or the caller's override), the environment variables that set it, and
// the kind of value each takes. From the table come the checks of an
// override and of the environment (what would be ignored, and why) and the source of each
// resolved value.
//
//   for (const std::string& p : override_problems(flat_override)) print(p);
//   SettingReport r = report_settings(config, document, flat_override);   // value and source each
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_map.hpp"
#include "config/processor_config.hpp"
#include "config/setting_reading.hpp"

namespace zarvo::config {

struct SettingEntry {
  std::string_view name;                      // "json.max_depth"
  ValueKind kind;
  std::vector<std::string_view> keys;         // document keys; "*" stands for one key segment
  std::vector<std::string_view> environment;  // variables, first one wins
  nlohmann::json (*value)(const ProcessorConfig&);
};

const std::vector<SettingEntry>& setting_table();

// One line per override key that is ignored: a key no setting has (with the nearest known key
// when one is close), or a value of the wrong kind.
std::vector<std::string> override_problems(const FlatConfigMap& override_map);

// One line per environment variable of the table that is set but cannot be read as its kind (a
// flag other than 1/0/true/false is read as false, and said so).
std::vector<std::string> environment_problems();

// Where a resolved value came from.
enum class SettingSource { argument, environment, service_document, default_value };
std::string_view source_name(SettingSource source);

struct ResolvedSetting {
  std::string_view name;
  nlohmann::json value;  // a secret shows as "<set>"
  SettingSource source;
  std::vector<std::string_view> keys;
  std::vector<std::string_view> environment;
};

// The value of every setting in `config` with its source: the environment when one of its
// variables is set and readable, else the override when it names a key of it with a usable value
// (one with an unusable value replaced the document's entry: the default), else the service
// document likewise, else the built-in default.
std::vector<ResolvedSetting> report_settings(const ProcessorConfig& config, const FlatConfigMap& document,
                                             const FlatConfigMap& override_map);

}  // namespace zarvo::config
