// The table of settings against what the configuration really reads: every variable and document
// key it names must change its setting, and the checks say what is ignored and why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_map.hpp"
#include "config/setting_table.hpp"
#include "env_fixture.hpp"

namespace zarvo::config {
namespace {

// Starts each test with every variable of the configuration unset.
class SettingTableTest : public testing::CleanEnvTest {};

// Values of each kind that differ from every default, as a variable and as a document value.
struct Sample {
  // Written into the environment with setenv by the variable test.
  const char* text;
  // Put under the document key by the key test.
  nlohmann::json json;
};
// Gives two samples per kind; the change tests compare the readings of the first and second, so
// the pair must differ from each other and from the default.
std::vector<Sample> samples(ValueKind kind) {
  switch (kind) {
    case ValueKind::size: return {{"20", 20}, {"21", 21}};
    case ValueKind::flag: return {{"1", true}, {"0", false}};
    case ValueKind::port: return {{"6543", 6543}, {"6544", "6544"}};
    case ValueKind::text:
    case ValueKind::secret: return {{"text-a", "text-a"}, {"text-b", "text-b"}};
  }
  return {};
}

// Entries matched here by name are skipped by both change tests; every other entry must react to
// each variable and key it lists.
bool constant(const SettingEntry& e) {
  return e.name == "chunker.chunker_type" || e.name == "obo.use_target" || e.name == "obo.postgres_password";
}

// Each variable of every non-constant entry is set to the kind's two samples in turn, with an
// empty document so only the environment varies. The setting is read back through the entry's own
// value accessor, and the two readings must differ; a variable the configuration ignores would
// give the same reading twice.
TEST_F(SettingTableTest, EveryVariableItNamesChangesItsSetting) {
  for (const SettingEntry& e : setting_table()) {
    if (constant(e)) continue;
    for (std::string_view name : e.environment) {
      const std::string n(name);
      std::vector<nlohmann::json> seen;
      for (const Sample& s : samples(e.kind)) {
        ::setenv(n.c_str(), s.text, 1);
        seen.push_back(e.value(build_processor_config({})));
      }
      ::unsetenv(n.c_str());
      EXPECT_NE(seen[0], seen[1]) << e.name << " from " << n;
    }
  }
}

// The reverse check: each variable the configuration reads must be listed by some entry, apart
// from the three skipped by name below.
TEST_F(SettingTableTest, EveryVariableOfTheConfigurationIsInIt) {
  for (const std::string& name : testing::config_variables()) {
    if (name == "TMPDIR" || name == "DQZ_API_KEY" || name == "DQZ_ZARVO_HOST") continue;  // not settings
    bool found = false;
    for (const SettingEntry& e : setting_table())
      for (std::string_view v : e.environment) found = found || v == name;
    EXPECT_TRUE(found) << name;
  }
}

// Same check for document keys: each key is written into a small document that selects target "t"
// and gives it a host, then the setting is read back for both samples.
TEST_F(SettingTableTest, EveryDocumentKeyItNamesChangesItsSetting) {
  for (const SettingEntry& e : setting_table()) {
    if (constant(e)) continue;
    for (std::string_view pattern : e.keys) {
      std::string key(pattern);
      // Only the first '*' is filled, with the target name the base map selects; for example
      // "Dependencies.postgres-db.targets.*.port" becomes
      // "Dependencies.postgres-db.targets.t.port".
      if (auto star = key.find('*'); star != std::string::npos) key.replace(star, 1, "t");
      std::vector<nlohmann::json> seen;
      for (const Sample& s : samples(e.kind)) {
        // Rebuilt for each sample so that each reading sees only that sample; insert_or_assign
        // replaces a base entry when the key under test is one of them.
        FlatConfigMap map{{"Dependencies.postgres-db.useTarget", "t"}, {"Dependencies.postgres-db.targets.t.host", "h"}};
        map.insert_or_assign(key, s.json);
        seen.push_back(e.value(build_processor_config(map)));
      }
      EXPECT_NE(seen[0], seen[1]) << e.name << " from " << key;
    }
  }
}

// The expected lines run in byte order of key, capitals before lower case. Keys with acceptable
// values, the host and aeWindow, add no line, and a near miss of a real key gets a suggestion.
TEST_F(SettingTableTest, OverrideProblemsNameTheKeyAndWhy) {
  const FlatConfigMap map{
      {"enableOBOO", true},
      {"dqz_genai_lib.processPipeline.enableOBO", "yes"},
      {"Dependencies.postgres-db.targets.local.port", "abc"},
      {"Dependencies.postgres-db.targets.local.host", "db"},
      {"RKCQF.keyBits", -1},
      {"RKCQF.aeWindow", 48},
      {"completely_unrelated", 1},
  };
  EXPECT_EQ(override_problems(map),
            (std::vector<std::string>{
                "config_override key 'Dependencies.postgres-db.targets.local.port' takes a port number (1 to 65535), "
                "not \"abc\"; ignored",
                "config_override key 'RKCQF.keyBits' takes a whole number of at least 0, not -1; ignored",
                "config_override key 'completely_unrelated' is not a setting; ignored",
                "config_override key 'dqz_genai_lib.processPipeline.enableOBO' takes true or false, not \"yes\"; "
                "ignored",
                "config_override key 'enableOBOO' is not a setting (did you mean "
                "'dqz_genai_lib.processPipeline.enableOBO'?); ignored",
            }));
  // Indexing [0] relies on the non-numeric secret producing at least one problem; its text must
  // not contain the value 5.
  EXPECT_TRUE(override_problems({{"Dependencies.postgres-db.targets.x.secretKey", 5}})[0].find("5") ==
              std::string::npos);  // a secret's value is never shown
}

// JSON_MAX_DEPTH=12 and CQF_DEBUG=TRUE are acceptable and add nothing. A bad flag is still read,
// as false, while a bad port is ignored. Lines come in name order.
TEST_F(SettingTableTest, EnvironmentProblemsNameTheVariableAndWhy) {
  ::setenv("POSTGRES_PORT", "abc", 1);
  ::setenv("ENABLE_JSON", "yes", 1);
  ::setenv("JSON_MAX_DEPTH", "12", 1);
  ::setenv("CQF_DEBUG", "TRUE", 1);
  EXPECT_EQ(environment_problems(),
            (std::vector<std::string>{
                "environment variable ENABLE_JSON=\"yes\" is not 1, 0, true or false (read as false)",
                "environment variable POSTGRES_PORT=\"abc\" is not a port number (1 to 65535); ignored",
            }));
}

// Precedence traced: for maxJsonDepth the document gives 50, the override 60 and the environment
// 70, so 70 wins from the environment. Once the variable is unset, 60 wins as an argument.
// aeWindow is only in the document, and max_block_size is nowhere.
TEST_F(SettingTableTest, EachValueComesFromTheFirstSourceThatGivesIt) {
  const FlatConfigMap document{{"dqz_genai_lib.maxJsonDepth", 50}, {"dqz_genai_lib.pollSecs", 9},
                               {"RKCQF.aeWindow", 40}};
  const FlatConfigMap override_map{{"dqz_genai_lib.maxJsonDepth", 60}, {"dqz_genai_lib.pollSecs", "soon"}};
  ::setenv("JSON_MAX_DEPTH", "70", 1);
  FlatConfigMap merged = document;
  // The merge overwrites the document's pollSecs of 9 with "soon", which is why 9 is lost and
  // poll_seconds falls to its default of 5.
  merge_config_maps(merged, override_map);
  // The document and the override map are passed alongside the built config so each value can be
  // attributed to its source.
  const auto report = report_settings(build_processor_config(merged), document, override_map);
  // Returns a copy. A name missing from the report records a failure and returns the first entry
  // so the remaining checks still run.
  auto find = [&](std::string_view name) {
    for (const auto& r : report)
      if (r.name == name) return r;
    ADD_FAILURE() << name;
    return report.front();
  };
  EXPECT_EQ(find("json.max_depth").value, 70);
  EXPECT_EQ(find("json.max_depth").source, SettingSource::environment);
  EXPECT_EQ(find("chunker.ae_window").source, SettingSource::service_document);
  // An override value of the wrong kind is ignored, and it has replaced the document's: the default.
  EXPECT_EQ(find("obo.poll_seconds").value, 5);
  EXPECT_EQ(find("obo.poll_seconds").source, SettingSource::default_value);
  EXPECT_EQ(find("chunker.max_block_size").source, SettingSource::default_value);
  ::unsetenv("JSON_MAX_DEPTH");
  // The config is built again because the environment is read when build_processor_config runs,
  // not when a report is made.
  const auto without = report_settings(build_processor_config(merged), document, override_map);
  for (const auto& r : without)
    if (r.name == "json.max_depth") {
      EXPECT_EQ(r.value, 60);
      EXPECT_EQ(r.source, SettingSource::argument);
    }
}

}  // namespace
}  // namespace zarvo::config
