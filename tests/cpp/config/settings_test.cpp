/*
 * Checks that resolve turns a ProcessorConfig record, whose fields may each be absent, into a
 * complete Settings value. Absent fields take one built-in default each, set fields are copied
 * unchanged even when zero or empty, and the CQF index directory default follows TMPDIR at call
 * time. Every test starts from the CleanEnvTest fixture's cleared environment. The tests are
 * tables walked in a loop, with the field's name in each failure message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "env_fixture.hpp"

using namespace zarvo::config;
using zarvo::config::testing::CleanEnvTest;
using zarvo::config::testing::kNotUtf8;

namespace {

using ResolveSettings = CleanEnvTest;

// An empty record (every field absent) resolves to the built-in defaults, one literal each.
TEST_F(ResolveSettings, AbsentFieldsTakeTheBuiltInDefaults) {
  // A value-initialised record has every field absent.
  const Settings s = resolve(ProcessorConfig{});
  // got and expected share uint64_t so flags and sizes go through one comparison; false is 0 and
  // true is 1.
  struct Case {
    const char* field;
    uint64_t got;
    uint64_t expected;
  };
  const Case cases[] = {
      {"buffer_size", s.buffer_size, 16777216},
      {"debug_mode", s.debug_mode, false},
      {"max_chunk_size", s.max_chunk_size, 4096},
      {"min_object_length", s.min_object_length, 64},
      {"sha256.include_chunk_size", s.sha256.include_chunk_size, false},
      {"sha256.skip_sha_list", s.sha256.skip_sha_list, false},
      {"sha256.null_msg_sha256s (size)", s.sha256.null_msg_sha256s.size(), 0},
      {"json.max_buffer_size", s.json.max_buffer_size, 16777216},
      {"json.min_object_length", s.json.min_object_length, 64},
      {"json.parse_nested", s.json.parse_nested, true},
      {"json.enable_json", s.json.enable_json, true},
      {"json.max_depth", s.json.max_depth, 512},
      {"chunker.min_object_length", s.chunker.min_object_length, 64},
      {"chunker.max_block_size", s.chunker.max_block_size, 192},
      {"chunker.min_block_size", s.chunker.min_block_size, 64},
      {"chunker.avg_block_size", s.chunker.avg_block_size, 128},
      {"chunker.no_skip_whitespace", s.chunker.no_skip_whitespace, false},
      {"chunker.key_bits", s.chunker.key_bits, 32},
      {"chunker.ae_window", s.chunker.ae_window, 64},
      {"obo.enable_obo", s.obo.enable_obo, false},
      {"obo.max_wait_seconds", s.obo.max_wait_seconds, 30},
      {"obo.poll_seconds", s.obo.poll_seconds, 5},
      {"cqf.key_bits", s.cqf.key_bits, 32},
      {"cqf.value_bits", s.cqf.value_bits, 12},
      {"cqf.log2_slots", s.cqf.log2_slots, 12},
      {"cqf.debug", s.cqf.debug, false},
      {"cqf.auto_resize_cqf", s.cqf.auto_resize_cqf, true},
      {"cqf.enable_cqf", s.cqf.enable_cqf, false},
      {"cqf.push_cqf", s.cqf.push_cqf, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.field;
  // Fields that are not numbers are checked one by one. The "/tmp" path holds because the fixture
  // leaves TMPDIR unset.
  EXPECT_EQ(s.chunker.chunker_type, ChunkerType::AE);
  EXPECT_EQ(s.cqf.file_path, "/tmp");
  EXPECT_EQ(s.cqf.file_suffix, ".ccqf");
  EXPECT_FALSE(s.cqf.metadata.has_value());
}

// The default record and the fallbacks are one table: resolving either gives the same settings.
TEST_F(ResolveSettings, TheDefaultRecordResolvesLikeAnEmptyOne) {
  // Both resolve to the same Settings, so defaults() and the fallbacks of resolve give the same
  // values.
  EXPECT_EQ(resolve(ProcessorConfig::defaults()), resolve(ProcessorConfig{}));
}

// A set field is taken as it is, whatever its value, and only that field changes.
TEST_F(ResolveSettings, SetFieldsWin) {
  // set changes one field of the record; expect applies the same change to a copy of the default
  // settings.
  struct Case {
    const char* field;
    std::function<void(ProcessorConfig&)> set;
    std::function<void(Settings&)> expect;
  };
  // Values include 0, false and the empty string to show that a set field is taken as it is and
  // not replaced by its default, for example max_chunk_size = 0 and file_path = "".
  const Case cases[] = {
      {"buffer_size", [](auto& c) { c.buffer_size = 1; }, [](auto& s) { s.buffer_size = 1; }},
      {"debug_mode", [](auto& c) { c.debug_mode = true; }, [](auto& s) { s.debug_mode = true; }},
      {"max_chunk_size", [](auto& c) { c.max_chunk_size = 0; }, [](auto& s) { s.max_chunk_size = 0; }},
      {"min_object_length", [](auto& c) { c.min_object_length = 7; }, [](auto& s) { s.min_object_length = 7; }},
      {"sha256.include_chunk_size", [](auto& c) { c.sha256.include_chunk_size = true; },
       [](auto& s) { s.sha256.include_chunk_size = true; }},
      {"sha256.skip_sha_list", [](auto& c) { c.sha256.skip_sha_list = true; },
       [](auto& s) { s.sha256.skip_sha_list = true; }},
      {"sha256.null_msg_sha256s", [](auto& c) { c.sha256.null_msg_sha256s = std::vector<std::string>{"ab"}; },
       [](auto& s) { s.sha256.null_msg_sha256s = std::vector<std::string>{"ab"}; }},
      {"json.max_buffer_size", [](auto& c) { c.json.max_buffer_size = 10; },
       [](auto& s) { s.json.max_buffer_size = 10; }},
      {"json.min_object_length", [](auto& c) { c.json.min_object_length = 0; },
       [](auto& s) { s.json.min_object_length = 0; }},
      {"json.max_depth", [](auto& c) { c.json.max_depth = 8; }, [](auto& s) { s.json.max_depth = 8; }},
      {"json.parse_nested", [](auto& c) { c.json.parse_nested = false; },
       [](auto& s) { s.json.parse_nested = false; }},
      {"json.enable_json", [](auto& c) { c.json.enable_json = false; },
       [](auto& s) { s.json.enable_json = false; }},
      {"chunker.min_object_length", [](auto& c) { c.chunker.min_object_length = 3; },
       [](auto& s) { s.chunker.min_object_length = 3; }},
      {"chunker.max_block_size", [](auto& c) { c.chunker.max_block_size = 300; },
       [](auto& s) { s.chunker.max_block_size = 300; }},
      {"chunker.min_block_size", [](auto& c) { c.chunker.min_block_size = 10; },
       [](auto& s) { s.chunker.min_block_size = 10; }},
      {"chunker.avg_block_size", [](auto& c) { c.chunker.avg_block_size = 99; },
       [](auto& s) { s.chunker.avg_block_size = 99; }},
      {"chunker.no_skip_whitespace", [](auto& c) { c.chunker.no_skip_whitespace = true; },
       [](auto& s) { s.chunker.no_skip_whitespace = true; }},
      {"chunker.key_bits", [](auto& c) { c.chunker.key_bits = 64; }, [](auto& s) { s.chunker.key_bits = 64; }},
      {"chunker.ae_window", [](auto& c) { c.chunker.ae_window = 5; }, [](auto& s) { s.chunker.ae_window = 5; }},
      {"obo.enable_obo", [](auto& c) { c.obo.enable_obo = true; }, [](auto& s) { s.obo.enable_obo = true; }},
      {"obo.max_wait_seconds", [](auto& c) { c.obo.max_wait_seconds = 1; },
       [](auto& s) { s.obo.max_wait_seconds = 1; }},
      {"obo.poll_seconds", [](auto& c) { c.obo.poll_seconds = 2; }, [](auto& s) { s.obo.poll_seconds = 2; }},
      {"cqf.file_path", [](auto& c) { c.cqf.file_path = ""; }, [](auto& s) { s.cqf.file_path = ""; }},
      {"cqf.file_suffix", [](auto& c) { c.cqf.file_suffix = ".x"; }, [](auto& s) { s.cqf.file_suffix = ".x"; }},
      {"cqf.key_bits", [](auto& c) { c.cqf.key_bits = 24; }, [](auto& s) { s.cqf.key_bits = 24; }},
      {"cqf.value_bits", [](auto& c) { c.cqf.value_bits = 0; }, [](auto& s) { s.cqf.value_bits = 0; }},
      {"cqf.log2_slots", [](auto& c) { c.cqf.log2_slots = 20; }, [](auto& s) { s.cqf.log2_slots = 20; }},
      {"cqf.debug", [](auto& c) { c.cqf.debug = true; }, [](auto& s) { s.cqf.debug = true; }},
      {"cqf.auto_resize_cqf", [](auto& c) { c.cqf.auto_resize_cqf = false; },
       [](auto& s) { s.cqf.auto_resize_cqf = false; }},
      {"cqf.enable_cqf", [](auto& c) { c.cqf.enable_cqf = true; }, [](auto& s) { s.cqf.enable_cqf = true; }},
      {"cqf.push_cqf", [](auto& c) { c.cqf.push_cqf = true; }, [](auto& s) { s.cqf.push_cqf = true; }},
      {"cqf.metadata", [](auto& c) { c.cqf.metadata = std::map<std::string, std::string>{{"k", "v"}}; },
       [](auto& s) { s.cqf.metadata = std::map<std::string, std::string>{{"k", "v"}}; }},
  };
  const Settings defaults = resolve(ProcessorConfig{});
  for (const auto& c : cases) {
    ProcessorConfig record;
    c.set(record);
    // Starting from the defaults and changing one field means equality also proves that no other
    // field moved.
    Settings expected = defaults;
    c.expect(expected);
    // Guards the table itself: a case equal to the default would pass without showing anything.
    // ASSERT stops the test at the first such case.
    ASSERT_NE(expected, defaults) << c.field << ": the case must set a value other than the default";
    EXPECT_EQ(resolve(record), expected) << c.field;
  }
}

// An absent index directory is the system's temporary directory, as the default record has it.
TEST_F(ResolveSettings, AbsentIndexDirectoryFollowsTmpdir) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  // Unset gives "/tmp", a set value is used as it is, and an empty value stays empty rather than
  // falling back. A value that is not UTF-8 also gives the empty path.
  const Case cases[] = {
      {"unset", std::nullopt, "/tmp"},
      {"set", "/var/idx", "/var/idx"},
      {"empty", "", ""},
      {"not UTF-8", kNotUtf8, ""},
  };
  for (const auto& c : cases) {
    // set and unset are the fixture's helpers, so the fixture still cleans up after each case.
    if (c.tmpdir) set("TMPDIR", *c.tmpdir); else unset("TMPDIR");
    // Both the resolved default and CqfConfig::defaults() read TMPDIR each time they are called,
    // so they must agree case by case.
    EXPECT_EQ(resolve(CqfConfig{}).file_path, c.expected) << c.name;
    EXPECT_EQ(CqfConfig::defaults().file_path, c.expected) << c.name;
  }
}

}  // namespace
