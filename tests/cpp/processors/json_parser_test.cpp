// IncrementalJsonParser: scanner modes, stack and path rules, literals, memory.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "processors/json/incremental_json_parser.hpp"
#include "processors/json/json_literals.hpp"
#include "reference/json_reference.hpp"
#include "test_support.hpp"

namespace zarvo::processors {
namespace {

using testing::capture_lines;
using Pairs = std::vector<JsonPair>;

struct ScanCase {
  const char* name;
  std::vector<std::string> chunks;
  Pairs pairs;
  std::vector<std::string> lines;  // printed warnings
};

class ScannerTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScannerTable, PairsAndWarnings) {
  const ScanCase& c = GetParam();
  IncrementalJsonParser parser;
  Pairs got;
  auto lines = capture_lines([&] {
    for (const auto& chunk : c.chunks) {
      auto pairs = parser.process_chunk(chunk);
      got.insert(got.end(), pairs.begin(), pairs.end());
    }
  });
  EXPECT_EQ(got, c.pairs);
  EXPECT_EQ(lines, c.lines);

  // The plain reference model agrees.
  reference::JsonParserReference ref;
  Pairs ref_pairs;
  std::vector<std::string> ref_lines;
  for (const auto& chunk : c.chunks) {
    auto pairs = ref.process_chunk(chunk, &ref_lines);
    ref_pairs.insert(ref_pairs.end(), pairs.begin(), pairs.end());
  }
  EXPECT_EQ(ref_pairs, c.pairs);
  EXPECT_EQ(ref_lines, c.lines);
}

const std::string kWarn = "json.parser: WARNING: Invalid literal encountered: ";

INSTANTIATE_TEST_SUITE_P(
    Part22, ScannerTable,
    ::testing::Values(
        ScanCase{"two_chunks", {R"({"name": "John", )", R"("age": 30})"},
                 {{"name", "John"}, {"age", "30"}}, {}},
        ScanCase{"nested", {R"({"a": {"b": [1, {"c": "x"}]}})"},
                 {{"a.b.0", "1"}, {"a.b.1.c", "x"}}, {}},
        ScanCase{"top_level_arrays", {"[[1,2],[3]]"}, {{"0.0", "1"}, {"0.1", "2"}, {"1.0", "3"}}, {}},
        ScanCase{"array_member_then_key", {R"({"a": [1, 2], "b": 3})"},
                 {{"a.0", "1"}, {"a.1", "2"}, {"b", "3"}}, {}},
        ScanCase{"messages",
                 {R"({"messages": [{"role": "user", "content": "hi"}, {"role": "ai"}]})"},
                 {{"messages.0.role", "user"}, {"messages.0.content", "hi"}, {"messages.1.role", "ai"}},
                 {}},
        // Escapes are kept untranslated: \" gives ", \n gives n, \u0041 gives u0041, \\ gives \.
        ScanCase{"escapes_untranslated", {R"({"s": "\"hi\"\n", "u": "\u0041", "b": "a\\b"})"},
                 {{"s", "\"hi\"n"}, {"u", "u0041"}, {"b", "a\\b"}}, {}},
        ScanCase{"escape_split_at_backslash", {R"({"a": "x\)", R"("y"})"}, {{"a", "x\"y"}}, {}},
        ScanCase{"string_split_anywhere", {R"({"na)", R"(me": "Jo)", R"(hn"})"}, {{"name", "John"}}, {}},
        // A literal split between chunks is read as two literals; the second has no key.
        ScanCase{"number_split", {R"({"a": 12)", R"(34})"}, {{"a", "12"}, {"", "34"}}, {}},
        ScanCase{"tru_e", {R"({"a": tru)", R"(e})"}, {}, {kWarn + "tru"}},
        ScanCase{"literals",
                 {"[true, false, null, -1.5e3, 01, 1., -.5, nan, -Infinity]"},
                 {{"0", "true"}, {"1", "false"}, {"2", "null"}, {"3", "-1.5e3"}, {"4", "01"},
                  {"5", "1."}, {"6", "-.5"}, {"7", "nan"}, {"8", "-Infinity"}},
                 {}},
        ScanCase{"invalid_literals", {"[1e, nul, 1.2.3, -, 1x, tRUE, 1\"x\"]"}, {},
                 {kWarn + "1e", kWarn + "nul", kWarn + "1.2.3", kWarn + "-", kWarn + "1x",
                  kWarn + "tRUE", kWarn + "1\"x\""}},
        // Unicode white space ends a literal (U+00A0, U+3000); other characters are skipped.
        ScanCase{"unicode_space_ends_literal", {"[1\xC2\xA0" "2\xE3\x80\x80" "3 x 4]"},
                 {{"0", "1"}, {"0", "2"}, {"0", "3"}, {"0", "4"}}, {}},
        ScanCase{"literal_with_non_space_unicode", {"[1\xC3\xA9]"}, {}, {kWarn + "1\xC3\xA9"}},
        ScanCase{"unbalanced_brackets", {"]]}}", R"({"a":1})"}, {{"a", "1"}}, {}},
        ScanCase{"repeated_keys", {R"({"a": 1, "a": 2})"}, {{"a", "1"}, {"a", "2"}}, {}},
        ScanCase{"top_level_scalars", {R"("abc" 5)"}, {{"", "abc"}, {"", "5"}}, {}},
        ScanCase{"key_without_colon", {R"({"k" "v"})"}, {}, {}},
        ScanCase{"two_documents", {R"({"k": "a"})", R"({"k": "b"})"}, {{"k", "a"}, {"k", "b"}}, {}},
        ScanCase{"multibyte_in_strings", {"{\"\xC3\xA9\": \"\xE2\x82\xAC\\\xC3\xA9\"}"},
                 {{"\xC3\xA9", "\xE2\x82\xAC\xC3\xA9"}}, {}},
        ScanCase{"empty_chunks", {"", R"({"a":)", "", R"("b"})", ""}, {{"a", "b"}}, {}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(Scanner, StateCarriesAcrossChunks) {
  IncrementalJsonParser p;
  EXPECT_TRUE(p.process_chunk(R"({"a": [{"b": "unfinished)").empty());
  EXPECT_EQ(p.mode(), IncrementalJsonParser::Mode::InString);
  EXPECT_EQ(p.accumulator(), "unfinished");
  ASSERT_EQ(p.stack().size(), 3u);
  EXPECT_EQ(p.current_path(), (std::vector<std::string>{"a", "0"}));
  ASSERT_TRUE(p.current_key().has_value());
  EXPECT_EQ(*p.current_key(), "b");
  EXPECT_EQ(p.process_chunk(R"( text"}]})"), (Pairs{{"a.0.b", "unfinished text"}}));
  EXPECT_EQ(p.mode(), IncrementalJsonParser::Mode::Normal);
  EXPECT_TRUE(p.stack().empty());
  EXPECT_TRUE(p.current_path().empty());
}

TEST(Scanner, KeyedArrayCloseRestoresThePath) {
  // "]" of a keyed array pops the index and the member name.
  IncrementalJsonParser p;
  auto pairs = p.process_chunk(R"([{"k": [1]}, 2])");
  EXPECT_EQ(pairs, (Pairs{{"0.k.0", "1"}, {"1", "2"}}));
}

TEST(Scanner, CommaInArrayWithEmptyPathPushesIndex) {
  // The inner "}" (top Object) pops the array's index; the outer "}" leaves the path alone since
  // the array is on top again; the ',' then finds the path empty and pushes the index.
  IncrementalJsonParser p;
  EXPECT_EQ(p.process_chunk("[{{}},5]"), (Pairs{{"1", "5"}}));
}

// ---------------------------------------------------------------------------------------------
// Literal grammar and value typing.

TEST(Literals, FloatGrammarTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0", true},       {"-0", true},        {"+1", true},       {"1.", true},
      {".5", true},      {"-.5", true},       {"1.e5", true},     {"1e+5", true},
      {"1E-5", true},    {"01", true},        {"inf", true},      {"-INF", true},
      {"Infinity", true}, {"+nan", true},     {"NaN", true},      {"", false},
      {"-", false},      {"+", false},        {".", false},       {"-.", false},
      {"1e", false},     {"1e+", false},      {".e1", false},     {"e1", false},
      {"1..2", false},   {"0x10", false},     {"1_0", false},     {" 1", false},
      {"1 ", false},     {"infinit", false},  {"nana", false},    {"--1", false},
      {"1e5.0", false},  {"in", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_float_text(c.text), c.valid) << c.text;
  EXPECT_TRUE(is_valid_literal("true"));
  EXPECT_TRUE(is_valid_literal("false"));
  EXPECT_TRUE(is_valid_literal("null"));
  EXPECT_FALSE(is_valid_literal("True"));
  EXPECT_FALSE(is_valid_literal("nul"));
}

TEST(Literals, FloatGrammarAgreesWithRegexOnRandomTexts) {
  const std::regex grammar(
      R"([+-]?(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|[iI][nN][fF]|[iI][nN][fF][iI][nN][iI][tT][yY]|[nN][aA][nN]))");
  const std::string alphabet = "0123456789.eE+-infatyINFATYx";
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    size_t len = rng() % 9;
    std::string s;
    for (size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    ASSERT_EQ(is_float_text(s), std::regex_match(s, grammar)) << s;
  }
}

TEST(Literals, TypingTable) {
  using nlohmann::json;
  struct Case {
    const char* text;
    json expected;
  };
  const Case cases[] = {
      {"true", true},
      {"false", false},
      {"null", nullptr},
      {"42", 42},
      {"-0", 0},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0},
      {"1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e5", 100000.0},
      {"1e-400", 0.0},
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"nan", "nan"},
      {"inf", "inf"},
      {"Infinity", "Infinity"},
      {" 1", " 1"},
      {"0x10", "0x10"},
      {"", ""},
      {"John", "John"},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : cases) {
    json got = type_value(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
    EXPECT_EQ(got.type(), c.expected.type()) << c.text;
  }
  EXPECT_TRUE(type_value("42").is_number_integer());
  EXPECT_TRUE(type_value("1e5").is_number_float());
  json neg_zero = type_value("-1e-400");
  ASSERT_TRUE(neg_zero.is_number_float());
  EXPECT_TRUE(std::signbit(neg_zero.get<double>()));
}

// ---------------------------------------------------------------------------------------------
// Differential: random JSON-like text, random splits, against the plain reference model.

std::string random_json_like(std::mt19937_64& rng, size_t tokens) {
  static const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", " ", "\n", "\t", "\"", "\\", "\\\"", "\\n", "\\u0041",
      "\"key\"", "\"value text\"", "\"k.e.y\"", "true", "false", "null", "tru", "nul", "12",
      "-3.5e2", "1e", "nan", "-inf", "0", "x", "\xC2\xA0", "\xE3\x80\x80", "\xC3\xA9",
      "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xC2\x85", "abc", "{\"a\":", "[1,2]",
      "\"long string with spaces and more text to pass lengths\""};
  std::string s;
  for (size_t i = 0; i < tokens; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

// Cuts `text` at random places that do not split a UTF-8 character (the processor hands the
// parser whole characters).
std::vector<std::string> split_on_char_boundaries(const std::string& text, std::mt19937_64& rng) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1 + rng() % 12;
    size_t end = std::min(text.size(), i + n);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

TEST(Scanner, AgreesWithReferenceOnRandomSplits) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string doc = random_json_like(rng, 10 + rng() % 200);
    auto chunks = split_on_char_boundaries(doc, rng);
    IncrementalJsonParser p;
    reference::JsonParserReference ref;
    Pairs got, want;
    std::vector<std::string> want_lines;
    auto lines = capture_lines([&] {
      for (const auto& c : chunks) {
        auto a = p.process_chunk(c);
        got.insert(got.end(), a.begin(), a.end());
        auto b = ref.process_chunk(c, &want_lines);
        want.insert(want.end(), b.begin(), b.end());
      }
    });
    ASSERT_EQ(got, want) << doc;
    ASSERT_EQ(lines, want_lines) << doc;
  }
}

// Leaving out short values changes nothing else: the kept pairs are the long ones of the plain
// scan, the count is the plain scan's, and a member name is used up by a left-out value too.
TEST(Scanner, MinimumValueLengthOnlyLeavesOutShortPairs) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 300; ++round) {
    std::string doc = random_json_like(rng, 10 + rng() % 200);
    auto chunks = split_on_char_boundaries(doc, rng);
    const size_t min_len = rng() % 12;
    IncrementalJsonParser plain, filtered;
    capture_lines([&] {
      for (const auto& c : chunks) {
        auto all = plain.process_chunk(c);
        Pairs kept;
        const size_t found = filtered.process_chunk(c, min_len, kept);
        ASSERT_EQ(found, all.size()) << doc;
        std::erase_if(all, [&](const auto& pair) { return pair.second.size() < min_len; });
        ASSERT_EQ(kept, all) << doc;
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Memory stays proportional to the chunk plus any unfinished string.

TEST(ScannerMemory, LongDocumentInSmallChunksKeepsStateSmall) {
  std::string doc = R"({"messages": [)";
  for (int i = 0; i < 20000; ++i) {
    if (i) doc += ", ";
    doc += R"({"role": "user", "content": "message number )" + std::to_string(i) +
           R"( with some text", "n": )" + std::to_string(i) + "}";
  }
  doc += "]}";
  ASSERT_GT(doc.size(), 1000000u);

  IncrementalJsonParser p;
  size_t pairs = 0;
  size_t peak = 0;
  for (size_t i = 0; i < doc.size(); i += 37) {
    pairs += p.process_chunk(std::string_view(doc).substr(i, 37)).size();
    peak = std::max(peak, p.retained_bytes());
  }
  // Numbers that straddle a chunk boundary are read as two literals, hence "at least".
  EXPECT_GE(pairs, 60000u);
  // A few path components, the stack and at most one short unfinished string.
  EXPECT_LT(peak, 1024u);
}

TEST(ScannerMemory, UnfinishedStringIsTheOnlyThingThatGrows) {
  IncrementalJsonParser p;
  EXPECT_TRUE(p.process_chunk(R"({"big": ")").empty());
  const std::string piece(64, 'z');
  const size_t pieces = 65536;  // 4 MiB string in 64-byte chunks: linear time, bounded memory
  for (size_t i = 0; i < pieces; ++i) {
    ASSERT_TRUE(p.process_chunk(piece).empty());
    ASSERT_LE(p.retained_bytes(), 2 * (i + 1) * piece.size() + 1024);
  }
  auto pairs = p.process_chunk(R"("})");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "big");
  EXPECT_EQ(pairs[0].second.size(), pieces * piece.size());
  EXPECT_LT(p.retained_bytes(), 1024u);
}

// Nesting past the limit stops the scanner: what came before stays, nothing after is read, and one
// line says so. Paths that grow without nesting (brackets that do not match) count too, so a deep
// body costs neither time nor memory by its depth.
TEST(ScannerDepth, NestingPastTheLimitStopsTheScanner) {
  struct Case {
    std::string text;
    size_t pairs;
  };
  const std::string deep_objects = R"({"v": "kept",)" + std::string(20, '{') + R"("k": 1)";
  const std::vector<Case> cases = {
      {R"(["kept", )" + std::string(20, '[') + R"("lost"])", 1},
      {deep_objects, 1},
      {R"(["kept"], )" + [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "[[}}";
         return s;
       }() + R"("lost")",
       1},
  };
  for (const Case& c : cases) {
    IncrementalJsonParser p(8);
    std::vector<JsonPair> pairs;
    auto lines = testing::capture_lines([&] {
      for (size_t i = 0; i < c.text.size(); i += 5) {
        auto got = p.process_chunk(std::string_view(c.text).substr(i, 5));
        pairs.insert(pairs.end(), got.begin(), got.end());
      }
    });
    EXPECT_TRUE(p.stopped()) << c.text;
    EXPECT_EQ(pairs.size(), c.pairs) << c.text;
    EXPECT_EQ(lines, std::vector<std::string>{
                         "json.parser: WARNING: Nesting deeper than 8 levels; the rest of the stream is not read as JSON"})
        << c.text;
    EXPECT_LT(p.retained_bytes(), 2000u);
  }
  // Within the limit nothing changes.
  IncrementalJsonParser within(8);
  EXPECT_EQ(within.process_chunk(std::string(8, '[') + "\"x\"" + std::string(8, ']')).size(), 1u);
  EXPECT_FALSE(within.stopped());
}

// State that has ended gives its room back when the call returns: the stack and path of a deep
// nesting that has closed, the buffer of a long string (escaped, so it is copied) that has ended.
TEST(ScannerMemory, EndedStateGivesItsRoomBack) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string escaped = "[\"" + std::string(6000, 'q') + "\\n" + std::string(6000, 'q') + "\"]";
  for (const std::string& text : {deep, escaped}) {
    IncrementalJsonParser p;
    // The same text whole, and split in two where the state is largest.
    for (size_t cut : {text.size(), text.size() / 2}) {
      p.process_chunk(std::string_view(text).substr(0, cut));
      p.process_chunk(std::string_view(text).substr(cut));
      EXPECT_TRUE(p.stack().empty());
      EXPECT_LT(p.retained_bytes(), 3000u) << text.substr(0, 8) << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace zarvo::processors
