// Test support: every environment variable that shapes the configuration is saved and unset
// before each test and restored afterwards, so tests start from a known environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::config::testing {

// Every name listed here is cleared before each test, including TMPDIR, which the CQF defaults
// read for file_path; a variable the configuration reads but that is not listed would carry over
// from the outer environment into the tests.
inline const std::vector<std::string>& config_variables() {
  static const std::vector<std::string> names = {
      "BUFFER_SIZE", "DEBUG_MODE", "MAX_CHUNK_SIZE", "MIN_OBJECT_LENGTH",
      "CQF_FILE_PATH", "CQF_FILE_SUFFIX", "CQF_VALUE_BITS", "CQF_LOG2_SLOTS", "CQF_DEBUG",
      "CQF_AUTO_RESIZE", "CQF_PUSH_CQF", "CQF_ENABLE_CQF",
      "POSTGRES_HOST", "DQZ_POSTGRES_HOST", "POSTGRES_PORT", "DQZ_POSTGRES_PORT",
      "POSTGRES_USER", "DQZ_POSTGRES_USER", "POSTGRES_PASSWORD", "DQZ_POSTGRES_PASSWORD",
      "POSTGRES_DATABASE", "DQZ_POSTGRES_DATABASE", "ENABLE_OBO", "OBO_MAX_WAIT_SECONDS",
      "OBO_POLL_SECONDS", "OBO_POOL_SIZE",
      "CHUNKER_MIN_BLOCK_SIZE", "CHUNKER_MAX_BLOCK_SIZE", "CHUNKER_AVG_BLOCK_SIZE",
      "CHUNKER_SKIP_WHITESPACE", "CHUNKER_KEY_BITS", "CHUNKER_TYPE", "CHUNKER_AE_WINDOW",
      "JSON_MAX_BUFFER_SIZE", "JSON_MIN_OBJECT_LENGTH", "JSON_PARSE_NESTED", "ENABLE_JSON", "JSON_MAX_DEPTH",
      "POSTGRES_NAMED_STATEMENTS",
      "SHA256_INCLUDE_CHUNK_SIZE", "SHA256_SKIP_SHA_LIST",
      "TMPDIR", "DQZ_API_KEY", "DQZ_ZARVO_HOST"};
  return names;
}

class CleanEnvTest : public ::testing::Test {
 protected:
  // A nullopt is saved for an unset variable, so TearDown can tell a variable that was unset from
  // one that was set to empty text.
  void SetUp() override {
    for (const auto& name : config_variables()) {
      const char* v = std::getenv(name.c_str());
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  // Variables that were unset before the test are unset again, undoing any set() or unset() the
  // test made.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // A failing ASSERT_EQ returns only from this helper, not from the calling test.
  static void set(const std::string& name, const std::string& value) {
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
  }
  static void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  // Holds one entry per name from config_variables; SetUp fills it.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Not valid UTF-8: a lone continuation byte.
inline const std::string kNotUtf8 = std::string("bad\x80host");

}  // namespace zarvo::config::testing
