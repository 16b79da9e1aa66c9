/*
 * Tests the environment layer of the configuration. env::parse_u64, parse_u32 and parse_flag turn
 * variable text into values. The defaults() constructors read TMPDIR and the Postgres connection
 * variables, and ProcessorConfig::update_from_env lays set variables over an existing record. A
 * variable that is unset, not valid UTF-8 or unparseable leaves its field as it was. The CQF rules
 * are the exception: log2_slots is raised to at least 11 and cqf.key_bits becomes 32 on every
 * call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "config/env.hpp"
#include "config/processor_config.hpp"
#include "env_fixture.hpp"

using namespace zarvo::config;
using zarvo::config::testing::CleanEnvTest;
using zarvo::config::testing::kNotUtf8;

// ---- value parsing ---------------------------------------------------------------------------

TEST(EnvParsing, Integers) {
  struct Case {
    std::string text;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
  };
  // Only plain decimal digits with at most one leading '+' are accepted, and leading zeros are
  // fine. A minus sign, whitespace, a suffix, a separator or a hex prefix is refused. parse_u32
  // refuses 4294967296 where parse_u64 still accepts it, and parse_u64 refuses
  // 18446744073709551616 rather than wrapping.
  const Case cases[] = {
      {"0", 0, 0},
      {"4096", 4096, 4096},
      {"+4096", 4096, 4096},
      {"007", 7, 7},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 4096", std::nullopt, std::nullopt},
      {"4096 ", std::nullopt, std::nullopt},
      {"4k", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1,000", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), std::nullopt},
      {"+18446744073709551615", std::numeric_limits<uint64_t>::max(), std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env::parse_u64(c.text), c.u64) << "'" << c.text << "'";
    EXPECT_EQ(env::parse_u32(c.text), c.u32) << "'" << c.text << "'";
  }
}

TEST(EnvParsing, Flags) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Only "1", and "true" in any ASCII letter case, count as true. Anything else, including "yes",
  // "on", "01" and padded text, is false.
  const Case cases[] = {
      {"1", true},     {"true", true},   {"TRUE", true},    {"True", true},
      {"tRuE", true},  {"0", false},     {"", false},       {"yes", false},
      {"on", false},   {"false", false}, {" true", false},  {"true ", false},
      {"01", false},   {"truee", false}, {"tru", false},
      {"\xEF\xBD\x94rue", false},  // fullwidth t: lower-cases to itself, not to "t"
      {"TRU\xC3\x89", false},      // E with acute
  };
  for (const auto& c : cases) EXPECT_EQ(env::parse_flag(c.text), c.expected) << "'" << c.text << "'";
}

// ---- defaults --------------------------------------------------------------------------------

using Defaults = CleanEnvTest;

// These are the values the other tests treat as unchanged, for example log2_slots 12 and
// cqf.key_bits 32.
TEST_F(Defaults, WithoutVariablesHoldTheBuiltInValues) {
  ProcessorConfig c = ProcessorConfig::defaults();
  EXPECT_EQ(c.buffer_size, 16777216u);
  EXPECT_EQ(c.debug_mode, false);
  EXPECT_EQ(c.max_chunk_size, 4096u);
  EXPECT_EQ(c.min_object_length, 64u);
  EXPECT_EQ(c.sha256.include_chunk_size, false);
  EXPECT_EQ(c.sha256.skip_sha_list, false);
  // The SHA list is present but empty, not absent.
  ASSERT_TRUE(c.sha256.null_msg_sha256s.has_value());
  EXPECT_TRUE(c.sha256.null_msg_sha256s->empty());
  EXPECT_EQ(c.json.max_buffer_size, 16777216u);
  EXPECT_EQ(c.json.min_object_length, 64u);
  EXPECT_EQ(c.json.parse_nested, true);
  EXPECT_EQ(c.json.enable_json, true);
  EXPECT_EQ(c.chunker.min_object_length, 64u);
  EXPECT_EQ(c.chunker.max_block_size, 192u);
  EXPECT_EQ(c.chunker.min_block_size, 64u);
  EXPECT_EQ(c.chunker.avg_block_size, 128u);
  EXPECT_EQ(c.chunker.no_skip_whitespace, false);
  EXPECT_EQ(c.chunker.key_bits, 32u);
  EXPECT_EQ(c.chunker.chunker_type, ChunkerType::AE);
  EXPECT_EQ(c.chunker.ae_window, 64u);
  EXPECT_FALSE(c.obo.postgres_host.has_value());
  EXPECT_EQ(c.obo.postgres_port, "5432");
  EXPECT_EQ(c.obo.postgres_user, "postgres");
  EXPECT_EQ(c.obo.postgres_password, std::string(kDefaultPostgresPassword));
  EXPECT_EQ(c.obo.postgres_database, "obo_db");
  EXPECT_EQ(c.obo.max_wait_seconds, 30u);
  EXPECT_EQ(c.obo.poll_seconds, 5u);
  EXPECT_EQ(c.obo.enable_obo, false);
  EXPECT_EQ(c.cqf.file_path, "/tmp");
  EXPECT_EQ(c.cqf.file_suffix, ".ccqf");
  EXPECT_EQ(c.cqf.key_bits, 32u);
  EXPECT_EQ(c.cqf.value_bits, 12u);
  EXPECT_EQ(c.cqf.log2_slots, 12u);
  EXPECT_EQ(c.cqf.debug, false);
  EXPECT_EQ(c.cqf.auto_resize_cqf, true);
  EXPECT_EQ(c.cqf.enable_cqf, false);
  EXPECT_EQ(c.cqf.push_cqf, false);
  EXPECT_FALSE(c.cqf.metadata.has_value());
  EXPECT_TRUE(c.extra.empty());
}

// file_path follows TMPDIR verbatim, keeping empty text and surrounding spaces. Only an unset
// TMPDIR gives /tmp, and text that is not valid UTF-8 gives an empty path.
TEST_F(Defaults, TemporaryDirectory) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/tmp"},
      {"", ""},
      {"/var/scratch", "/var/scratch"},
      {" spaced dir/ ", " spaced dir/ "},
      {"/tmp/" + kNotUtf8, ""},
  };
  for (const auto& c : cases) {
    if (c.tmpdir) set("TMPDIR", *c.tmpdir); else unset("TMPDIR");
    EXPECT_EQ(CqfConfig::defaults().file_path, c.expected) << c.tmpdir.value_or("<unset>");
  }
}

// Each field has two variables. The first wins whenever it holds valid UTF-8, even empty text;
// otherwise the second is used; if neither is usable, defaults() keeps the built-in value. Every
// field runs through every case.
TEST_F(Defaults, ConnectionVariables) {
  // Field accessor, first variable, second variable, built-in value.
  struct Field {
    std::function<std::optional<std::string>(const OboConfig&)> get;
    std::string first, second;
    std::optional<std::string> builtin;
  };
  const Field fields[] = {
      {[](const OboConfig& o) { return o.postgres_host; }, "POSTGRES_HOST", "DQZ_POSTGRES_HOST",
       std::nullopt},
      {[](const OboConfig& o) { return o.postgres_port; }, "POSTGRES_PORT", "DQZ_POSTGRES_PORT",
       "5432"},
      {[](const OboConfig& o) { return o.postgres_user; }, "POSTGRES_USER", "DQZ_POSTGRES_USER",
       "postgres"},
      {[](const OboConfig& o) { return o.postgres_password; }, "POSTGRES_PASSWORD",
       "DQZ_POSTGRES_PASSWORD", std::string(kDefaultPostgresPassword)},
      {[](const OboConfig& o) { return o.postgres_database; }, "POSTGRES_DATABASE",
       "DQZ_POSTGRES_DATABASE", "obo_db"},
  };
  // Values of the first and second variable (nullopt: unset) and the expected field.
  struct Case {
    std::optional<std::string> first, second;
    std::optional<std::string> expected;  // nullopt here means "the built-in value"
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"one", std::nullopt, "one"},
      {std::nullopt, "two", "two"},
      {"one", "two", "one"},
      {"", "two", ""},  // empty counts as set
      {"", std::nullopt, ""},
      {kNotUtf8, "two", "two"},
      {kNotUtf8, std::nullopt, std::nullopt},
      {kNotUtf8, kNotUtf8, std::nullopt},
  };
  for (const auto& f : fields) {
    for (const auto& c : cases) {
      if (c.first) set(f.first, *c.first); else unset(f.first);
      if (c.second) set(f.second, *c.second); else unset(f.second);
      auto expected = c.expected ? c.expected : f.builtin;
      EXPECT_EQ(f.get(OboConfig::defaults()), expected)
          << f.first << "=" << c.first.value_or("<unset>") << " " << f.second << "="
          << c.second.value_or("<unset>");
      // The environment step reads the same variables with the same precedence, but leaves the
      // field alone when neither is usable.
      ProcessorConfig p;
      // All five fields are pre-filled, so a field that the variables leave alone visibly keeps
      // "from-document"; postgres_host, optional by default, is given a value here too.
      p.obo.postgres_host = p.obo.postgres_port = p.obo.postgres_user = p.obo.postgres_password =
          p.obo.postgres_database = std::string("from-document");
      p.update_from_env();
      EXPECT_EQ(f.get(p.obo), c.expected ? c.expected : std::optional<std::string>("from-document"))
          << f.first << " in the environment step";
    }
    // The field's two variables are unset so they do not outlast its cases.
    unset(f.first);
    unset(f.second);
  }
}

// ---- the environment step --------------------------------------------------------------------

using EnvOverrides = CleanEnvTest;

TEST_F(EnvOverrides, EveryVariableReachesItsField) {
  struct Case {
    std::string variable, value;
    std::function<bool(const ProcessorConfig&)> check;
  };
  const Case cases[] = {
      {"BUFFER_SIZE", "111", [](const ProcessorConfig& c) { return c.buffer_size == 111u; }},
      {"DEBUG_MODE", "1", [](const ProcessorConfig& c) { return c.debug_mode == true; }},
      {"MAX_CHUNK_SIZE", "112", [](const ProcessorConfig& c) { return c.max_chunk_size == 112u; }},
      {"MIN_OBJECT_LENGTH", "113", [](const ProcessorConfig& c) {
         return c.min_object_length == 113u && c.json.min_object_length == 64u &&
                c.chunker.min_object_length == 64u;
       }},
      {"CQF_FILE_PATH", "/idx", [](const ProcessorConfig& c) { return c.cqf.file_path == "/idx"; }},
      {"CQF_FILE_PATH", "", [](const ProcessorConfig& c) { return c.cqf.file_path == ""; }},
      {"CQF_FILE_SUFFIX", ".x", [](const ProcessorConfig& c) { return c.cqf.file_suffix == ".x"; }},
      {"CQF_VALUE_BITS", "9", [](const ProcessorConfig& c) { return c.cqf.value_bits == 9u; }},
      {"CQF_LOG2_SLOTS", "20", [](const ProcessorConfig& c) { return c.cqf.log2_slots == 20u; }},
      {"CQF_DEBUG", "true", [](const ProcessorConfig& c) { return c.cqf.debug == true; }},
      {"CQF_AUTO_RESIZE", "0", [](const ProcessorConfig& c) { return c.cqf.auto_resize_cqf == false; }},
      {"CQF_PUSH_CQF", "TRUE", [](const ProcessorConfig& c) { return c.cqf.push_cqf == true; }},
      {"CQF_ENABLE_CQF", "1", [](const ProcessorConfig& c) { return c.cqf.enable_cqf == true; }},
      {"ENABLE_OBO", "1", [](const ProcessorConfig& c) { return c.obo.enable_obo == true; }},
      {"OBO_MAX_WAIT_SECONDS", "7", [](const ProcessorConfig& c) { return c.obo.max_wait_seconds == 7u; }},
      {"OBO_POLL_SECONDS", "+8", [](const ProcessorConfig& c) { return c.obo.poll_seconds == 8u; }},
      {"POSTGRES_PORT", "not-a-number",
       [](const ProcessorConfig& c) { return c.obo.postgres_port == "not-a-number"; }},
      {"CHUNKER_MIN_BLOCK_SIZE", "21", [](const ProcessorConfig& c) { return c.chunker.min_block_size == 21u; }},
      {"CHUNKER_MAX_BLOCK_SIZE", "22", [](const ProcessorConfig& c) { return c.chunker.max_block_size == 22u; }},
      {"CHUNKER_AVG_BLOCK_SIZE", "23", [](const ProcessorConfig& c) { return c.chunker.avg_block_size == 23u; }},
      {"CHUNKER_SKIP_WHITESPACE", "true",
       [](const ProcessorConfig& c) { return c.chunker.no_skip_whitespace == false; }},
      {"CHUNKER_SKIP_WHITESPACE", "false",
       [](const ProcessorConfig& c) { return c.chunker.no_skip_whitespace == true; }},
      {"CHUNKER_KEY_BITS", "24", [](const ProcessorConfig& c) { return c.chunker.key_bits == 24u; }},
      {"CHUNKER_KEY_BITS", "4294967295",
       [](const ProcessorConfig& c) { return c.chunker.key_bits == 4294967295u; }},
      {"CHUNKER_KEY_BITS", "4294967296", [](const ProcessorConfig& c) { return c.chunker.key_bits == 40u; }},
      {"CHUNKER_TYPE", "FastCDC", [](const ProcessorConfig& c) { return c.chunker.chunker_type == ChunkerType::AE; }},
      {"CHUNKER_AE_WINDOW", "25", [](const ProcessorConfig& c) { return c.chunker.ae_window == 25u; }},
      {"JSON_MAX_BUFFER_SIZE", "26", [](const ProcessorConfig& c) { return c.json.max_buffer_size == 26u; }},
      {"JSON_MIN_OBJECT_LENGTH", "27", [](const ProcessorConfig& c) {
         return c.json.min_object_length == 27u && c.min_object_length == 64u;
       }},
      {"JSON_PARSE_NESTED", "no", [](const ProcessorConfig& c) { return c.json.parse_nested == false; }},
      {"JSON_MAX_DEPTH", "64", [](const ProcessorConfig& c) { return c.json.max_depth == 64u; }},
      {"ENABLE_JSON", "yes", [](const ProcessorConfig& c) { return c.json.enable_json == false; }},
      {"SHA256_INCLUDE_CHUNK_SIZE", "True",
       [](const ProcessorConfig& c) { return c.sha256.include_chunk_size == true; }},
      {"SHA256_SKIP_SHA_LIST", "1", [](const ProcessorConfig& c) { return c.sha256.skip_sha_list == true; }},
  };
  for (const auto& c : cases) {
    ProcessorConfig config = ProcessorConfig::defaults();
    config.chunker.key_bits = 40;  // distinguishable from the default 32
    set(c.variable, c.value);
    config.update_from_env();
    unset(c.variable);
    EXPECT_TRUE(c.check(config)) << c.variable << "=" << c.value;
  }
}

// buffer_size starts at 1234 so that a refused value shows. Acceptance follows parse_u64, and text
// that is not valid UTF-8 is refused as well.
TEST_F(EnvOverrides, IntegerValuesThatDoNotParseLeaveTheField) {
  struct Case {
    std::string value;
    uint64_t expected;
  };
  const Case cases[] = {
      {"+4096", 4096},
      {"4096", 4096},
      {" 4096", 1234},
      {"4096 ", 1234},
      {"-1", 1234},
      {"4k", 1234},
      {"", 1234},
      {"+", 1234},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 1234},
      {kNotUtf8, 1234},
  };
  for (const auto& c : cases) {
    ProcessorConfig config = ProcessorConfig::defaults();
    config.buffer_size = 1234;
    set("BUFFER_SIZE", c.value);
    config.update_from_env();
    EXPECT_EQ(config.buffer_size, c.expected) << "'" << c.value << "'";
  }
}

// Once ENABLE_JSON holds valid UTF-8, the flag takes parse_flag's result, so "yes" or empty text
// turns a true field false. Only an unset or non-UTF-8 variable keeps the previous value.
TEST_F(EnvOverrides, FlagsAreSetWheneverTheVariableIsUsable) {
  struct Case {
    std::optional<std::string> value;
    bool before;
    bool expected;
  };
  const Case cases[] = {
      {"yes", true, false}, {"TRUE", false, true}, {"True", false, true}, {"1", false, true},
      {"0", true, false},   {"", true, false},     {"on", true, false},
      {std::nullopt, true, true},  // unset: unchanged
      {kNotUtf8, true, true},      // not valid UTF-8: unchanged
  };
  for (const auto& c : cases) {
    ProcessorConfig config = ProcessorConfig::defaults();
    config.json.enable_json = c.before;
    if (c.value) set("ENABLE_JSON", *c.value); else unset("ENABLE_JSON");
    config.update_from_env();
    EXPECT_EQ(config.json.enable_json, c.expected) << c.value.value_or("<unset>");
  }
}

// The variable replaces log2_slots only when it parses as a 32-bit value; the result, or the kept
// value, is then raised to at least 11, and an empty value also becomes 11. Examples: before 12
// with "8" gives 11, before 13 with "x" keeps 13, and "4294967296" leaves 14.
TEST_F(EnvOverrides, Log2SlotsFloor) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<uint32_t> before;
    uint32_t expected;
  };
  const Case cases[] = {
      {"8", 12, 11},
      {"20", 12, 20},
      {"11", 12, 11},
      {"0", 30, 11},
      {std::nullopt, 10, 11},
      {std::nullopt, 5, 11},
      {std::nullopt, 12, 12},
      {std::nullopt, std::nullopt, 11},
      {"x", 5, 11},             // does not parse: the current value, floored
      {"x", 13, 13},
      {"4294967296", 14, 14},   // overflows 32 bits: the current value
      {"+4294967295", 14, 4294967295u},
  };
  for (const auto& c : cases) {
    ProcessorConfig config = ProcessorConfig::defaults();
    config.cqf.log2_slots = c.before;
    if (c.variable) set("CQF_LOG2_SLOTS", *c.variable); else unset("CQF_LOG2_SLOTS");
    config.update_from_env();
    EXPECT_EQ(config.cqf.log2_slots, c.expected) << c.variable.value_or("<unset>");
  }
}

// cqf.key_bits becomes 32 whatever it held, empty included, while chunker.key_bits, with
// CHUNKER_KEY_BITS unset, keeps 64.
TEST_F(EnvOverrides, CqfKeyBitsAlwaysBecome32) {
  for (std::optional<uint64_t> before : {std::optional<uint64_t>(64), std::optional<uint64_t>(),
                                         std::optional<uint64_t>(8)}) {
    ProcessorConfig config = ProcessorConfig::defaults();
    config.cqf.key_bits = before;
    config.chunker.key_bits = 64;
    config.update_from_env();
    EXPECT_EQ(config.cqf.key_bits, 32u);
    EXPECT_EQ(config.chunker.key_bits, 64u);  // the chunker's width is its own
  }
}

// With no variables set, unusual values survive the update; 15 is already above the log2_slots
// floor of 11, so it stays too.
TEST_F(EnvOverrides, NothingSetChangesNothingButTheCqfRules) {
  ProcessorConfig config = ProcessorConfig::defaults();
  config.buffer_size = 1;
  config.debug_mode = true;
  config.json.enable_json = false;
  config.obo.postgres_host = "doc-host";
  config.cqf.log2_slots = 15;
  config.update_from_env();
  EXPECT_EQ(config.buffer_size, 1u);
  EXPECT_EQ(config.debug_mode, true);
  EXPECT_EQ(config.json.enable_json, false);
  EXPECT_EQ(config.obo.postgres_host, "doc-host");
  EXPECT_EQ(config.cqf.log2_slots, 15u);
}
