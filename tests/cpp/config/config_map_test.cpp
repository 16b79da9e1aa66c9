/*
 * Tests turning a JSON document into a flat map of dotted keys and that map into a ProcessorConfig
 * record. json_to_config_map rejects any top-level value that is not an object and flattens nested
 * objects; merge_config_maps lays one flat map over another in place. build_processor_config reads
 * the recognised keys, applies the environment and may print warnings to standard output.
 * BuildConfig tests run in CleanEnvTest, so configuration variables start unset. The last test
 * shows the order the pieces are used in: flatten the service document, merge the flattened
 * override over it, then build, with the environment applied last.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config_map.hpp"
#include "env_fixture.hpp"

using namespace zarvo::config;
using nlohmann::json;
using zarvo::config::testing::CleanEnvTest;

namespace {

// Flattening is expected to succeed here; a failure is recorded against the test and an empty map
// is returned, so the caller keeps running instead of dereferencing a failed result.
FlatConfigMap flatten(const json& doc) {
  auto r = json_to_config_map(doc);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : FlatConfigMap{};
}

// Builds a record from a document, capturing what it prints.
ProcessorConfig build(const json& doc, std::string* printed = nullptr) {
  auto map = flatten(doc);
  ::testing::internal::CaptureStdout();
  // Capture covers only build_processor_config, so printed holds just what it writes, such as the
  // OBO host warning checked in HostCheck.
  ProcessorConfig c = build_processor_config(map);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Output is captured even when the caller passes no string, so warnings are discarded instead of
  // reaching the test log.
  if (printed) *printed = out;
  return c;
}

}  // namespace

// ---- flattening and merging ------------------------------------------------------------------

TEST(Flattening, NonObjectDocumentsAreConfigurationErrors) {
  // Arrays, numbers, strings, null and booleans at the top level must all give the same
  // configuration error, which display() shows with a "Configuration error: " prefix.
  for (const json& doc : {json::array({1, 2}), json(5), json("text"), json(nullptr), json(true)}) {
    auto r = json_to_config_map(doc);
    ASSERT_FALSE(r.ok()) << doc.dump();
    EXPECT_EQ(r.error(), InitError::config_error("Expected a JSON object"));
    EXPECT_EQ(display(r.error()), "Configuration error: Expected a JSON object");
  }
  // An empty object is not an error; it flattens to an empty map, which the build turns into plain
  // defaults.
  auto empty = json_to_config_map(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Flattening, Cases) {
  struct Case {
    const char* name;
    json doc;
    FlatConfigMap expected;
  };
  // Object names are joined with '.', while arrays, null and scalars are stored whole as leaves.
  // The "later member" case depends on nlohmann objects iterating in sorted key order: "a" sorts
  // before "a.b", so the nested {"a":{"b":1}} writes a.b=1 first and the literal "a.b":2 then
  // replaces it. An empty name adds no prefix at the top level, giving bare x and y, but below it
  // still adds the dot, giving "a." and "a.b.".
  const Case cases[] = {
      {"nested sections",
       json::parse(R"({"dqz_genai_lib": {"maxBodyLen": 1024, "processPipeline": {"enableJSON": false}},
                       "RKCQF": {"keyBits": 64}})"),
       {{"dqz_genai_lib.maxBodyLen", 1024},
        {"dqz_genai_lib.processPipeline.enableJSON", false},
        {"RKCQF.keyBits", 64}}},
      {"arrays are stored whole, scalars as they are",
       json::parse(R"({"a": [1, {"b": 2}], "n": null, "s": "x", "f": 1.5})"),
       {{"a", json::parse(R"([1, {"b": 2}])")}, {"n", nullptr}, {"s", "x"}, {"f", 1.5}}},
      {"a section that is not an object is a plain value", json::parse(R"({"GLOBAL": 5})"),
       {{"GLOBAL", 5}}},
      {"a later member replaces an earlier key", json::parse(R"({"a.b": 2, "a": {"b": 1}})"),
       {{"a.b", 2}}},
      {"empty objects contribute nothing", json::parse(R"({"a": {}, "b": 1})"), {{"b", 1}}},
      {"empty name at the top level", json::parse(R"({"": 1})"), {{"", 1}}},
      {"members of an object under an empty name get no leading dot",
       json::parse(R"({"": {"x": 1, "": {"y": 2}}})"), {{"x", 1}, {"y", 2}}},
      {"empty names below the top level", json::parse(R"({"a": {"": 3, "b": {"": 4}}})"),
       {{"a.", 3}, {"a.b.", 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(c.doc), c.expected) << c.name;
}

// Flattening into an existing map overwrites keys under the prefix (p.k goes from 1 to 5), adds
// new ones with "p." in front, and leaves keys outside the prefix, such as other, untouched.
TEST(Flattening, FlattensIntoAnExistingMapUnderAPrefix) {
  FlatConfigMap map{{"p.k", 1}, {"other", 2}};
  flatten_json_map(json::parse(R"({"k": 5, "m": {"z": true}})"), "p", map);
  EXPECT_EQ(map, (FlatConfigMap{{"p.k", 5}, {"p.m.z", true}, {"other", 2}}));
}

// Override values replace base values even when the kind changes (b goes from 1 to "two"), a null
// override is stored as an entry rather than removing the key, and base keys absent from the
// override remain.
TEST(Merging, OverrideWinsAndBaseEntriesStay) {
  FlatConfigMap base{{"a", 1}, {"b", 2}};
  merge_config_maps(base, FlatConfigMap{{"b", "two"}, {"c", nullptr}});
  EXPECT_EQ(base, (FlatConfigMap{{"a", 1}, {"b", "two"}, {"c", nullptr}}));
}

// ---- building the record ---------------------------------------------------------------------

using BuildConfig = CleanEnvTest;

// An empty map gives defaults except where the environment speaks: BUFFER_SIZE=99 replaces
// buffer_size, and nothing is printed because OBO stays disabled.
TEST_F(BuildConfig, EmptyMapGivesDefaultsWithTheEnvironmentApplied) {
  set("BUFFER_SIZE", "99");
  std::string printed;
  ProcessorConfig c = build(json::object(), &printed);
  ProcessorConfig d = ProcessorConfig::defaults();
  d.buffer_size = 99;
  d.cqf.log2_slots = 12;
  EXPECT_EQ(c.buffer_size, 99u);
  EXPECT_EQ(c.max_chunk_size, d.max_chunk_size);
  EXPECT_EQ(c.cqf.log2_slots, 12u);
  EXPECT_EQ(c.cqf.key_bits, 32u);
  EXPECT_EQ(c.obo.enable_obo, false);
  EXPECT_EQ(c.chunker.key_bits, 32u);
  EXPECT_TRUE(printed.empty()) << printed;
}

// Each key is built alone, so every other field keeps its default. Sizes accept only non-negative
// JSON integers; text, a float or a negative number keeps the default, for example buffer_size
// stays 16777216. Flags accept only JSON booleans, so 1 and "true" leave debug_mode false.
TEST_F(BuildConfig, RecognisedKeysAcceptOnlyTheirKind) {
  using Check = std::function<bool(const ProcessorConfig&)>;
  struct Case {
    std::string key;
    json value;
    Check check;
  };
  // max_chunk_size and RKCQF.maxChunkSize set separate fields, while GLOBAL.minObjSize sets all
  // three min_object_length fields. log2Slots 10 is raised to 11; 4294967296+30 ends as 30 and
  // keyBits 4294967296 as 0. keyBits reaches only the chunker. enterSha256nmers and skipWhitespace
  // are stored inverted. Key matching is case-sensitive, and a bare section name matches nothing.
  const Case cases[] = {
      // sizes
      {"buffer_size", 7, [](auto& c) { return c.buffer_size == 7u; }},
      {"buffer_size", "7", [](auto& c) { return c.buffer_size == 16777216u; }},
      {"buffer_size", 7.0, [](auto& c) { return c.buffer_size == 16777216u; }},
      {"buffer_size", -7, [](auto& c) { return c.buffer_size == 16777216u; }},
      {"max_chunk_size", 8, [](auto& c) { return c.max_chunk_size == 8u && c.chunker.max_block_size == 192u; }},
      {"GLOBAL.minObjSize", 9, [](auto& c) {
         return c.min_object_length == 9u && c.json.min_object_length == 9u &&
                c.chunker.min_object_length == 9u;
       }},
      {"dqz_genai_lib.maxBodyLen", 1024, [](auto& c) { return c.json.max_buffer_size == 1024u; }},
      {"RKCQF.maxChunkSize", 300, [](auto& c) { return c.chunker.max_block_size == 300u && c.max_chunk_size == 4096u; }},
      {"RKCQF.minChunkSize", 31, [](auto& c) { return c.chunker.min_block_size == 31u; }},
      {"RKCQF.avgChunkSize", 100, [](auto& c) { return c.chunker.avg_block_size == 100u; }},
      {"RKCQF.aeWindow", 48, [](auto& c) { return c.chunker.ae_window == 48u; }},
      {"dqz_genai_lib.maxWaitSecs", 60, [](auto& c) { return c.obo.max_wait_seconds == 60u; }},
      {"dqz_genai_lib.pollSecs", 2, [](auto& c) { return c.obo.poll_seconds == 2u; }},
      {"RKCQF.valueBits", 16, [](auto& c) { return c.cqf.value_bits == 16u; }},
      {"RKCQF.log2Slots", 20, [](auto& c) { return c.cqf.log2_slots == 20u; }},
      {"RKCQF.log2Slots", 10, [](auto& c) { return c.cqf.log2_slots == 11u; }},
      {"RKCQF.log2Slots", 4294967296u + 30u, [](auto& c) { return c.cqf.log2_slots == 30u; }},
      {"RKCQF.keyBits", 64, [](auto& c) { return c.chunker.key_bits == 64u && c.cqf.key_bits == 32u; }},
      {"RKCQF.keyBits", 4294967296u, [](auto& c) { return c.chunker.key_bits == 0u && c.cqf.key_bits == 32u; }},
      {"RKCQF.keyBits", 64.0, [](auto& c) { return c.chunker.key_bits == 32u; }},
      {"RKCQF.keyBits", -1, [](auto& c) { return c.chunker.key_bits == 32u; }},
      {"RKCQF.keyBits", "64", [](auto& c) { return c.chunker.key_bits == 32u; }},
      // flags
      {"debug_mode", true, [](auto& c) { return c.debug_mode == true; }},
      {"debug_mode", 1, [](auto& c) { return c.debug_mode == false; }},
      {"debug_mode", "true", [](auto& c) { return c.debug_mode == false; }},
      {"sha256.include_chunk_size", true, [](auto& c) { return c.sha256.include_chunk_size == true; }},
      {"RKCQF.enterSha256nmers", false, [](auto& c) { return c.sha256.skip_sha_list == true; }},
      {"RKCQF.enterSha256nmers", true, [](auto& c) { return c.sha256.skip_sha_list == false; }},
      {"dqz_genai_lib.parseNested", false, [](auto& c) { return c.json.parse_nested == false; }},
      {"dqz_genai_lib.maxJsonDepth", 64, [](auto& c) { return c.json.max_depth == std::optional<uint64_t>(64); }},
      {"dqz_genai_lib.processPipeline.enableJSON", false, [](auto& c) { return c.json.enable_json == false; }},
      {"RKCQF.skipWhitespace", false, [](auto& c) { return c.chunker.no_skip_whitespace == true; }},
      {"RKCQF.skipWhitespace", true, [](auto& c) { return c.chunker.no_skip_whitespace == false; }},
      {"RKCQF.debugCqf", true, [](auto& c) { return c.cqf.debug == true; }},
      {"RKCQF.autoResize", false, [](auto& c) { return c.cqf.auto_resize_cqf == false; }},
      {"dqz_genai_lib.processPipeline.pushCQF", true, [](auto& c) { return c.cqf.push_cqf == true; }},
      {"dqz_genai_lib.processPipeline.enableCQF", true, [](auto& c) { return c.cqf.enable_cqf == true; }},
      // text
      {"GLOBAL.filenameSuffixes.index", ".idx", [](auto& c) { return c.cqf.file_suffix == ".idx"; }},
      {"GLOBAL.filenameSuffixes.index", 5, [](auto& c) { return c.cqf.file_suffix == ".ccqf"; }},
      // keys are matched exactly
      {"rkcqf.keyBits", 64, [](auto& c) { return c.chunker.key_bits == 32u; }},
      {"GLOBAL", 5, [](auto& c) { return c.min_object_length == 64u; }},
  };
  for (const auto& c : cases) {
    ProcessorConfig config = build_processor_config(FlatConfigMap{{c.key, c.value}});
    EXPECT_TRUE(c.check(config)) << c.key << " = " << c.value.dump();
  }
}

// The nested document flattens to three dotted keys; keyBits 64 reaches chunker.key_bits only, so
// cqf.key_bits stays 32.
TEST_F(BuildConfig, OverrideDocumentExample) {
  ProcessorConfig c = build(json::parse(
      R"({"dqz_genai_lib": {"maxBodyLen": 1024, "processPipeline": {"enableJSON": false}},
          "RKCQF": {"keyBits": 64}})"));
  EXPECT_EQ(c.json.max_buffer_size, 1024u);
  EXPECT_EQ(c.json.enable_json, false);
  EXPECT_EQ(c.chunker.key_bits, 64u);
  EXPECT_EQ(c.cqf.key_bits, 32u);
}

TEST_F(BuildConfig, IntegersBuiltInCodeCountAsSizesWhenNotNegative) {
  // json(64) from C++ is a signed integer; parsed 64 is unsigned. Both are sizes.
  FlatConfigMap map{{"RKCQF.aeWindow", json(static_cast<int64_t>(80))},
                    {"RKCQF.avgChunkSize", json(static_cast<uint64_t>(90))}};
  ProcessorConfig c = build_processor_config(map);
  EXPECT_EQ(c.chunker.ae_window, 80u);
  EXPECT_EQ(c.chunker.avg_block_size, 90u);
}

// useTarget must be text; it names a target looked up by dotted path under targets, so "eu.prod"
// reads targets.eu.prod. A port is either text taken verbatim or a non-negative integer written as
// decimal text; a float or negative port keeps "5432". dbName wins, and database is used only when
// dbName is absent or not text. Any field of the wrong kind is skipped and its default stays.
TEST_F(BuildConfig, DatabaseTargetSection) {
  struct Case {
    const char* name;
    const char* postgres_db;  // the "Dependencies"."postgres-db" section
    std::optional<std::string> host, port, user, password, database;
  };
  const std::string pw(kDefaultPostgresPassword);
  const std::optional<std::string> none;
  const Case cases[] = {
      {"full target, port as number",
       R"({"useTarget": "prod", "targets": {"prod": {"host": "db.example", "port": 5433,
           "accessKey": "u", "secretKey": "p", "dbName": "d", "database": "ignored"}}})",
       "db.example", "5433", "u", "p", "d"},
      {"port as text is verbatim", R"({"useTarget": "prod", "targets": {"prod": {"port": "05433x"}}})",
       none, "05433x", "postgres", pw, "obo_db"},
      {"port as float is ignored", R"({"useTarget": "prod", "targets": {"prod": {"port": 5433.0}}})",
       none, "5432", "postgres", pw, "obo_db"},
      {"port as negative number is ignored",
       R"({"useTarget": "prod", "targets": {"prod": {"port": -1}}})", none, "5432", "postgres", pw,
       "obo_db"},
      {"database used when dbName is missing",
       R"({"useTarget": "prod", "targets": {"prod": {"database": "alt"}}})", none, "5432",
       "postgres", pw, "alt"},
      {"database used when dbName is not text",
       R"({"useTarget": "prod", "targets": {"prod": {"dbName": 3, "database": "alt"}}})", none,
       "5432", "postgres", pw, "alt"},
      {"another target is not read",
       R"({"useTarget": "dev", "targets": {"prod": {"host": "db.example"}}})", none, "5432",
       "postgres", pw, "obo_db"},
      {"useTarget not text: nothing read",
       R"({"useTarget": 1, "targets": {"1": {"host": "db.example"}}})", none, "5432", "postgres",
       pw, "obo_db"},
      {"no useTarget: nothing read", R"({"targets": {"prod": {"host": "db.example"}}})", none,
       "5432", "postgres", pw, "obo_db"},
      {"target names may contain dots",
       R"({"useTarget": "eu.prod", "targets": {"eu": {"prod": {"host": "h.eu"}}}})", "h.eu",
       "5432", "postgres", pw, "obo_db"},
      {"wrong kinds are skipped",
       R"({"useTarget": "t", "targets": {"t": {"host": 1, "accessKey": true, "secretKey": 2}}})",
       none, "5432", "postgres", pw, "obo_db"},
  };
  for (const auto& c : cases) {
    // Each section is wrapped in a full document, so it goes through flattening, where targets
    // become keys such as Dependencies.postgres-db.targets.prod.host.
    json doc = {{"Dependencies", {{"postgres-db", json::parse(c.postgres_db)}}}};
    ProcessorConfig config = build(doc);
    EXPECT_EQ(config.obo.postgres_host, c.host) << c.name;
    EXPECT_EQ(config.obo.postgres_port, c.port) << c.name;
    EXPECT_EQ(config.obo.postgres_user, c.user) << c.name;
    EXPECT_EQ(config.obo.postgres_password, c.password) << c.name;
    EXPECT_EQ(config.obo.postgres_database, c.database) << c.name;
  }
}

// The environment is applied after the document, so POSTGRES_PORT and DQZ_POSTGRES_USER replace
// the target's port and accessKey, while host, with no variable set, keeps the document's value.
TEST_F(BuildConfig, EnvironmentConnectionVariablesBeatTheTarget) {
  set("POSTGRES_PORT", "6000");
  set("DQZ_POSTGRES_USER", "env-user");
  ProcessorConfig c = build(json::parse(
      R"({"Dependencies": {"postgres-db": {"useTarget": "t",
          "targets": {"t": {"host": "doc-host", "port": 5433, "accessKey": "doc-user"}}}}})"));
  EXPECT_EQ(c.obo.postgres_host, "doc-host");
  EXPECT_EQ(c.obo.postgres_port, "6000");
  EXPECT_EQ(c.obo.postgres_user, "env-user");
}

// OBO enabled by the document with no host from the target section, POSTGRES_HOST or
// DQZ_POSTGRES_HOST prints the warning exactly once and turns enable_obo off. ENABLE_OBO=1 turns
// it back on after that check, so in that case the warning still prints. ENABLE_OBO alone never
// triggers the check.
TEST_F(BuildConfig, HostCheck) {
  const std::string warning =
      "[WARNING] OBO is enabled but postgres_host is missing in configuration. OBO functionality "
      "will be disabled.\n";
  const json enable = {{"dqz_genai_lib", {{"processPipeline", {{"enableOBO", true}}}}}};
  json with_target = enable;
  with_target["Dependencies"] = {{"postgres-db", {{"useTarget", "t"}, {"targets", {{"t", {{"host", "h"}}}}}}}};

  struct Case {
    const char* name;
    json doc;
    std::optional<std::pair<std::string, std::string>> env;
    bool warned;
    bool enabled;
  };
  const Case cases[] = {
      {"enabled without any host", enable, std::nullopt, true, false},
      {"host from the target section", with_target, std::nullopt, false, true},
      {"host from POSTGRES_HOST", enable, std::make_pair("POSTGRES_HOST", "h"), false, true},
      {"host from DQZ_POSTGRES_HOST", enable, std::make_pair("DQZ_POSTGRES_HOST", "h"), false, true},
      {"ENABLE_OBO re-enables after the check", enable, std::make_pair("ENABLE_OBO", "1"), true, true},
      {"ENABLE_OBO alone: no check, no warning", json::object(), std::make_pair("ENABLE_OBO", "1"),
       false, true},
      {"disabled: no check", {{"dqz_genai_lib", {{"processPipeline", {{"enableOBO", false}}}}}},
       std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    if (c.env) set(c.env->first, c.env->second);
    std::string printed;
    ProcessorConfig config = build(c.doc, &printed);
    // The variable lives only for this one build, so later cases start without it.
    if (c.env) unset(c.env->first);
    EXPECT_EQ(printed, c.warned ? warning : "") << c.name;
    EXPECT_EQ(config.obo.enable_obo, c.enabled) << c.name;
  }
}

// The type text is compared with AE ignoring letter case and without trimming, so "ae " and the
// empty string get the unknown-type warning. Every case still ends with the AE chunker. A non-text
// value is not read at all and prints nothing.
TEST_F(BuildConfig, ChunkerTypeWarning) {
  struct Case {
    json value;
    std::string printed;
  };
  const Case cases[] = {
      {"AE", ""},
      {"ae", ""},
      {"Ae", ""},
      {"fastcdc", "[WARN] Unknown chunker type 'fastcdc', using default AE chunker\n"},
      {"FastCDC", "[WARN] Unknown chunker type 'FastCDC', using default AE chunker\n"},
      {"", "[WARN] Unknown chunker type '', using default AE chunker\n"},
      {"ae ", "[WARN] Unknown chunker type 'ae ', using default AE chunker\n"},
      {5, ""},  // not text: the key does not apply
  };
  for (const auto& c : cases) {
    std::string printed;
    ProcessorConfig config = build({{"RKCQF", {{"chunkerType", c.value}}}}, &printed);
    EXPECT_EQ(printed, c.printed) << c.value.dump();
    EXPECT_EQ(config.chunker.chunker_type, ChunkerType::AE);
  }
}

TEST_F(BuildConfig, SourcePrecedence) {
  // defaults < service document < override document < environment
  const json document = json::parse(R"({"RKCQF": {"maxChunkSize": 300, "minChunkSize": 40, "avgChunkSize": 100}})");
  const json override_doc = json::parse(R"({"RKCQF": {"minChunkSize": 50, "avgChunkSize": 110}})");
  set("CHUNKER_AVG_BLOCK_SIZE", "120");
  // Merging works key by key on the flat maps, so the override's minChunkSize 50 replaces 40 while
  // maxChunkSize 300, which the override lacks, survives. CHUNKER_AVG_BLOCK_SIZE=120 then beats
  // both documents because build_processor_config applies the environment last.
  FlatConfigMap base = flatten(document);
  merge_config_maps(base, flatten(override_doc));
  ProcessorConfig c = build_processor_config(base);
  EXPECT_EQ(c.chunker.max_block_size, 300u);  // document over default
  EXPECT_EQ(c.chunker.min_block_size, 50u);   // override over document
  EXPECT_EQ(c.chunker.avg_block_size, 120u);  // environment over override
  EXPECT_EQ(c.chunker.ae_window, 64u);        // default
}
