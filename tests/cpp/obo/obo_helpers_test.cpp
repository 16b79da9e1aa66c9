// Pure helpers of the OBO decisions: connection settings, byte replacement, markers, redaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "obo/obo_postgres.hpp"
#include "obo/obo_processor.hpp"
#include "obo/obo_statements.hpp"

using namespace zarvo;
using namespace zarvo::obo;

namespace {

config::OboConfig obo_section(std::optional<std::string> host, std::optional<std::string> port,
                              std::optional<std::string> user, std::optional<std::string> password,
                              std::optional<std::string> database) {
  config::OboConfig obo;
  obo.postgres_host = std::move(host);
  obo.postgres_port = std::move(port);
  obo.postgres_user = std::move(user);
  obo.postgres_password = std::move(password);
  obo.postgres_database = std::move(database);
  return obo;
}

}  // namespace

// Each case sets every field checked before the missing one, so the expected messages show the
// check order: host, then user, then password. The URL builder and the params builder must both
// report the same text.
TEST(ConnectionSettings, MissingValuesAreReportedFirstMissingFirst) {
  struct Case {
    config::OboConfig obo;
    std::string error;
  };
  const std::vector<Case> cases = {
      {obo_section(std::nullopt, "1", std::nullopt, std::nullopt, "d"), "Missing postgres_host in config"},
      {obo_section("h", "1", std::nullopt, std::nullopt, "d"), "Missing postgres_user in config"},
      {obo_section("h", "1", "u", std::nullopt, "d"), "Missing postgres_password in config"},
  };
  for (const auto& c : cases) {
    auto url = build_connection_url(c.obo);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), c.error);
    auto params = build_connection_params(c.obo);
    ASSERT_FALSE(params.ok());
    EXPECT_EQ(params.error(), c.error);
  }
}

TEST(ConnectionSettings, DefaultsAndLiteralValues) {
  // Port and database are left unset, so the expected 5432 and postgres are the defaults. The
  // password keeps its '@', '/' and ':' unchanged because keyword values are not escaped.
  auto params = build_connection_params(obo_section("db.example", std::nullopt, "u", "p@ss/w:rd", std::nullopt));
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params->host, "db.example");
  EXPECT_EQ(params->port, "5432");
  EXPECT_EQ(params->user, "u");
  EXPECT_EQ(params->password, "p@ss/w:rd");  // passed to libpq as is, as a keyword value
  EXPECT_EQ(params->dbname, "postgres");

  // The URL has the form user:password@host:port/dbname, with the same defaults filled in.
  auto url = build_connection_url(obo_section("db.example", std::nullopt, "u", "pw", std::nullopt));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "postgresql://u:pw@db.example:5432/postgres");
}

TEST(ConnectionSettings, UrlEncodesUserinfoSoTheTargetCannotChange) {
  // Unencoded, "@evil:1/x" in the password would move the host part of the URL.
  auto url = build_connection_url(obo_section("db", "6543", "a:b", "p@evil:1/x", "my db"));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "postgresql://a%3Ab:p%40evil%3A1%2Fx@db:6543/my%20db");
}

TEST(ReplaceAll, Cases) {
  struct Case {
    std::string haystack, needle, replacement, expected;
  };
  // Scanning resumes after each match. With "aaa" and "aa", the match at 0 is replaced and the
  // single 'a' left at 2 is too short to match, giving "ba".
  const std::vector<Case> cases = {
      {"abcabc", "bc", "X", "aXaX"},
      {"aaaa", "aa", "b", "bb"},        // no overlaps, left to right
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "X", "abc"},          // empty needle: copy
      {"", "a", "X", ""},
      {"abc", "abcd", "X", "abc"},      // needle longer than haystack
      {"xay", "a", "aa", "xaay"},       // replacement is not scanned again
      {std::string("a\0b\0", 4), std::string("\0", 1), "-", "a-b-"},  // bytes, not C strings
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.haystack, c.needle, c.replacement), c.expected)
        << "haystack=" << c.haystack << " needle=" << c.needle;
  }
}

TEST(RedactMarker, FormatAndLength) {
  // The marker is a space, "[-REDACTED ", the decimal byte count, "B ", the provider domain, "-]"
  // and a trailing space.
  EXPECT_EQ(get_redact_string(4), " [-REDACTED 4B ZARVO.AI-] ");
  EXPECT_EQ(get_redact_string(123), " [-REDACTED 123B ZARVO.AI-] ");
  for (std::size_t n : {1u, 42u, 1000u}) {
    // Fixed text is 17 characters, so n=4 with the eight-character domain above gives 17 + 8 + 1 =
    // 26, the length of the string expected for 4.
    EXPECT_EQ(get_redact_string(n).size(), 17 + kRedactProviderDomain.size() + std::to_string(n).size());
  }
  // The escape stays as six literal characters and is not turned into the letter it encodes.
  EXPECT_EQ(translate_unicode_escapes("a\\u0041b"), "a\\u0041b");
}

TEST(AuthResult, StartingIdentities) {
  // With no overrides, user and agent pass through. Given overrides, they replace both. A nullopt
  // override keeps the original, while an empty string still replaces it. The third field starts
  // empty in every case.
  EXPECT_EQ(create_auth_result("u", "a"), (OboAuthResult{"u", "a", {}}));
  EXPECT_EQ(create_auth_result("u", "a", "ou", "oa"), (OboAuthResult{"ou", "oa", {}}));
  EXPECT_EQ(create_auth_result("u", "a", std::nullopt, ""), (OboAuthResult{"u", "", {}}));
}

TEST(Redaction, Cases) {
  // Each block is replaced by the marker for its own byte length, so these are the markers for the
  // block sizes used below.
  const std::string m4 = get_redact_string(4), m2 = get_redact_string(2), m1 = get_redact_string(1);
  struct Case {
    const char* name;
    std::string chunk;
    NmerMap dict;
    std::vector<std::string> redact;
    std::string expected;
  };
  // Worked "inside marker": "abcd" becomes m4, whose "4B" contains the block "B", so that B
  // becomes m1 as well as the one in the chunk. Ids match only the decimal text of a key: "-5"
  // finds -5, but "+5" and "05" find nothing.
  const std::vector<Case> cases = {
      // The longer block goes first, so "bc" no longer occurs inside it.
      {"longest first", "xabcdx bc", {{1, "bc"}, {2, "abcd"}}, {"1", "2"}, "x" + m4 + "x " + m2},
      // A later, shorter block is replaced inside an earlier marker too.
      {"inside marker", "abcd B", {{1, "abcd"}, {2, "B"}}, {"1", "2"},
       " [-REDACTED 4" + m1 + " ZARVO.AI-]  " + m1},
      {"id not in dict", "abc", {{1, "abc"}}, {"7"}, "abc"},
      {"empty block never replaced", "abc", {{1, ""}}, {"1"}, "abc"},
      {"negative id in decimal", "zzq", {{-5, "q"}}, {"-5"}, "zz" + m1},
      {"other spelling of the id", "zzq", {{5, "q"}}, {"+5", "05"}, "zzq"},
      {"unlisted entry untouched", "ab", {{1, "a"}, {2, "b"}}, {"2"}, "a" + m1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_chunk(c.chunk, c.dict, c.redact), c.expected) << c.name;
  }
}

TEST(Statements, BigintArrayLiteral) {
  EXPECT_EQ(bigint_array_literal({}), "{}");
  EXPECT_EQ(bigint_array_literal({1, -2, 3}), "{1,-2,3}");
  // The extremes check that full 64-bit values are printed without truncation, with no spaces
  // between elements.
  EXPECT_EQ(bigint_array_literal({INT64_MIN, INT64_MAX}), "{-9223372036854775808,9223372036854775807}");
}
