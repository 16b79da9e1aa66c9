// The library's one implementation of each text rule: valid UTF-8 (checker, fault description,
// lossy decoder, environment reader), lower-case hexadecimal and percent-encoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/hex.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace zarvo::util {
namespace {

// The replacement character in UTF-8; each lossy expectation is built from one copy of it per
// sequence the decoder rejects.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  std::string text;
  bool valid;
  std::string lossy;  // the text with each invalid sequence replaced
};

// Both functions run on every case, so a text is valid exactly when the lossy decoder returns it
// unchanged. For example, "\xE2\x82" is a valid start cut short and gives one replacement, while
// "\xE0\x80\xAF" gives three because E0 followed by 80 begins no valid character, so each byte is
// replaced alone.
TEST(Utf8, ValidityAndReplacement) {
  const std::vector<Utf8Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},              // euro sign
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},      // emoji
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},      // U+10FFFF
      {"\x80", false, R},                                  // lone continuation
      {"\xFF", false, R},
      {"\xC3", false, R},                                  // truncated
      {"\xE2\x82", false, R},                              // truncated: one replacement
      {"\xC0\xAF", false, R + R},                          // overlong '/'
      {"\xE0\x80\xAF", false, R + R + R},                  // overlong
      {"\xED\xA0\x80", false, R + R + R},                  // surrogate U+D800
      {"\xF4\x90\x80\x80", false, R + R + R + R},          // above U+10FFFF
      {"\xF5\x80\x80\x80", false, R + R + R + R},          // F5 lead byte
      {"bad\x80host", false, "bad" + R + "host"},
      {"ok\xE2\x82z", false, "ok" + R + "z"},              // maximal subpart, then go on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(to_valid_utf8(c.text), c.lossy) << c.text;
  }
}

// A tail counts only the final bytes that more input could still complete into a valid character;
// the view test strips them before comparing block text. For example, "\xF4\x8F\xBF" gives 3
// because it can still become U+10FFFF, but "\xF4\x90" gives 0 because any completion would lie
// above U+10FFFF.
TEST(Utf8, IncompleteTailIsTheStartOfACharacterThatTheInputEndsInsideOf) {
  struct Case {
    const char* bytes;
    size_t tail;
  };
  for (const Case& c : {Case{"", 0}, Case{"abc", 0}, Case{"caf\xC3", 1}, Case{"caf\xC3\xA9", 0},
                        Case{"\xE2\x82", 2}, Case{"\xF0\x9F\x98", 3}, Case{"\xF0\x9F\x98\x80", 0},
                        Case{"\xE0\x80", 0},                       // not the start of a valid character
                        Case{"\xED\xA0", 0},                       // a surrogate
                        Case{"\xC3\xA9\x80", 0}, Case{"\x80\x80\x80", 0}, Case{"a\xFF", 0},
                        Case{"\xF4\x8F\xBF", 3}, Case{"\xF4\x90", 0}}) {
    // A string_view built from a C string stops at the first zero byte, so these cases carry none.
    const std::string_view text(c.bytes);
    // The failure message passes the bytes through the lossy decoder so that the printout is valid
    // text.
    EXPECT_EQ(incomplete_utf8_tail({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), c.tail)
        << util::to_valid_utf8(text);
  }
}

// getenv_utf8 returns nullopt both for an unset variable and for a value that fails the validity
// rules; an empty value still counts as present.
TEST(Utf8, EnvironmentValueThatIsNotValidCountsAsAbsent) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"", std::string()},
      {"key-1", std::string("key-1")},
      {"key-\xC3\xA9", std::string("key-\xC3\xA9")},
      {"key-\xED\xA0\x80", std::nullopt},      // surrogate
      {"key-\xC0\xAF", std::nullopt},          // overlong
      {"key-\xF5\x80\x80\x80", std::nullopt},  // F5 lead byte
      {"key-\xE2\x82", std::nullopt},          // truncated at the end
  };
  for (const auto& c : cases) {
    // A null value means the variable is removed, because setting it to an empty string would make
    // it read as present.
    if (c.value == nullptr) {
      ::unsetenv("ZARVO_TEXT_RULES_TEST");
    } else {
      ::setenv("ZARVO_TEXT_RULES_TEST", c.value, 1);
    }
    EXPECT_EQ(getenv_utf8("ZARVO_TEXT_RULES_TEST"), c.read) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ZARVO_TEXT_RULES_TEST");
}

// Over bytes, each byte becomes two lower-case digits and keeps its leading zero, as in 0x0f to
// "0f"; an empty span gives "". Over a number there are no leading zeros, so 0 is "0".
TEST(Hex, BytesAndNumbers) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(std::span<const uint8_t>(bytes)), "000fa0ff");
  EXPECT_EQ(to_hex(std::span<const uint8_t>()), "");
  struct Case {
    uint64_t value;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0, "0"}, {0xf, "f"}, {0x10, "10"}, {0xdeadbeef, "deadbeef"},
                                         {~0ULL, "ffffffffffffffff"}}) {
    EXPECT_EQ(to_hex(c.value), c.text);
  }
}

// The encoded bytes are appended after the existing "x=" prefix. Exactly the bytes the predicate
// picks are encoded: here the space and 0xFF, while '/' passes through. The reserved-set encoder
// leaves letters, digits and "~-._" as they are.
TEST(Percent, EncodesTheChosenSetWithUpperCaseDigits) {
  std::string out = "x=";
  percent_encode_into(out, "a b/\xFF", [](unsigned char c) { return c == ' ' || c >= 0x80; });
  EXPECT_EQ(out, "x=a%20b/%FF");
  EXPECT_EQ(percent_encode_all_reserved("user@host:5432/db~-._"), "user%40host%3A5432%2Fdb~-._");
  EXPECT_EQ(percent_encode_all_reserved("p@ss/word:x"), "p%40ss%2Fword%3Ax");
}

// In "%%41" the first '%' is not followed by two hex digits, so it stays literal and decoding
// resumes at the next '%', giving "%A". Lower-case hex digits are accepted.
TEST(Percent, DecodesOnlyCompleteEscapes) {
  struct Case {
    const char* in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"a%20b", "a b"},
                                         {"%41%62", "Ab"},
                                         {"%e2%82%ac", "\xE2\x82\xAC"},
                                         {"100%", "100%"},
                                         {"%4", "%4"},
                                         {"%zz", "%zz"},
                                         {"%%41", "%A"}}) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  }
}

// All 256 byte values, zero included, must come back unchanged after encoding and then decoding.
TEST(Percent, EncodeThenDecodeGivesTheText) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(percent_decode(percent_encode_all_reserved(all)), all);
}

}  // namespace
}  // namespace zarvo::util
