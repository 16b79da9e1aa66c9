/*
 * These tests check JsonReader, a push parser. It is fed pieces at absolute offsets and then
 * finished, and it reports containers, string bytes and scalar spans to a JsonHandler. Recorder
 * turns those callbacks into text, building each path from the reader while the callback runs, and
 * read() drives a reader with a nesting limit of 64. The tests cover decoding, byte positions,
 * error offsets, top-level sequences, the depth limit and independence from how the input is cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textview/json_reader.hpp"
#include "view_test_support.hpp"

namespace zarvo::textview {
namespace {

// Records what the reader reports: each string as "path=value" with its decoded bytes, and the
// spelling of every decoded byte.
class Recorder final : public JsonHandler {
 public:
  std::vector<std::string> strings;
  std::vector<std::pair<uint64_t, uint64_t>> spelling;  // per decoded byte: input [begin, end)
  std::vector<std::string> scalars;
  // The reader is built with this handler, so the pointer is set afterwards. path() dereferences
  // it, so it must be set before the first feed.
  JsonReader* reader = nullptr;
  // scalar() receives only offsets, so the text is kept here to slice the value out.
  std::string input;

  void open(bool array) override { events.push_back(array ? "[" : "{"); }
  void close(bool array) override { events.push_back(array ? "]" : "}"); }
  void string_start(bool key) override {
    // Keys are recorded as "key name"; values are prefixed with their path, and the root path is
    // empty.
    current = key ? "key " : path() + "=";
  }
  void string_bytes(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal) override {
    current.append(bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
      spelling.push_back(literal ? std::pair(pos + i, pos + i + 1) : std::pair(pos, pos + spelled));
  }
  void string_end() override { strings.push_back(current); }
  void scalar(uint64_t begin, uint64_t end) override { scalars.push_back(path() + "=" + input.substr(begin, end - begin)); }
  std::vector<std::string> events;

 private:
  std::string path() const {
    std::string out;
    // Paths join keys and array indices with ".", so false inside {"a":[...,{"b":false}]} at index
    // 4 is "a.4.b".
    for (const auto& p : reader->path()) out += (out.empty() ? "" : ".") + (p.array ? std::to_string(p.index) : p.key);
    return out;
  }
  // One string may arrive over several string_bytes calls when a piece boundary falls inside it,
  // so bytes accumulate here until string_end.
  std::string current;
};

struct Read {
  std::vector<std::string> strings, scalars, events;
  std::vector<std::pair<uint64_t, uint64_t>> spelling;
  bool failed;
  uint64_t error_at;
};

Read read(const std::string& text, std::vector<std::string_view> parts = {}) {
  if (parts.empty()) parts.push_back(text);
  Recorder rec;
  rec.input = text;
  JsonReader reader(rec, 64);
  rec.reader = &reader;
  // Offsets are absolute across pieces, so positions and error_at do not depend on the cut.
  uint64_t pos = 0;
  for (auto p : parts) {
    reader.feed(p, pos);
    pos += p.size();
  }
  // finish() reports input that stops mid-value. "[1, 2" fails at 5, its length.
  reader.finish();
  return {rec.strings, rec.scalars, rec.events, rec.spelling, reader.failed(), reader.error_position()};
}

TEST(JsonReader, DecodesStringsAsRfc8259Says) {
  struct Case {
    std::string json;
    std::string decoded;
  };
  for (const Case& c : std::vector<Case>{
           {R"(["plain"])", "plain"},
           {R"(["a\"b\\c\/d"])", "a\"b\\c/d"},
           {R"(["\b\f\n\r\t"])", "\b\f\n\r\t"},
           {R"(["caf\u00e9"])", "caf\xC3\xA9"},
           {R"(["\u20AC"])", "\xE2\x82\xAC"},
           {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
           {R"(["\ud83d"])", "\xEF\xBF\xBD"},                    // a lone high surrogate
           {R"(["\ude00x"])", "\xEF\xBF\xBDx"},                  // a lone low surrogate
           {R"(["\ud83d\n"])", "\xEF\xBF\xBD\n"},                // high, then another escape
           {R"(["\ud83d\u0041"])", "\xEF\xBF\xBD" "A"},          // high, then no low half
           {R"(["\u0000"])", std::string(1, '\0')},
           {"[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
           // Not JSON, but what lenient readers make of it.
           {"[\"a\\xb\"]", "axb"},
           {"[\"\\u12G4\"]", "\xEF\xBF\xBDG4"},
           {"[\"tab\there\"]", "tab\there"},
           {"[\"a\xC3\"]", "a\xEF\xBF\xBD"},
           {"[\"\xED\xA0\x80!\"]", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
       }) {
    const Read r = read(c.json);
    ASSERT_FALSE(r.failed) << c.json;
    ASSERT_EQ(r.strings.size(), 1u) << c.json;
    // The single string sits inside a top-level array, hence the "0=" prefix.
    EXPECT_EQ(r.strings[0], "0=" + c.decoded) << c.json;
  }
}

TEST(JsonReader, SaysWhereEachDecodedByteIsSpelled) {
  const Read r = read(R"({"k": "a\u00e9\ud83d\ude00\n"})");
  ASSERT_EQ(r.strings, std::vector<std::string>({"key k", "k=a\xC3\xA9\xF0\x9F\x98\x80\n"}));
  using S = std::pair<uint64_t, uint64_t>;
  // The name "k" (1), then: a, é (2 bytes), the emoji (4 bytes, one pair of escapes), \n.
  EXPECT_EQ(r.spelling, (std::vector<S>{{2, 3}, {7, 8}, {8, 14}, {8, 14}, {14, 26}, {14, 26}, {14, 26}, {14, 26},
                                        {26, 28}}));
}

// error_at is the offset of the first byte that cannot continue. In "{\"a\": 01}" that is the 1 at
// offset 7, after a leading zero. In "[NaN, Inf]" it is the "]" at 9, where "Inf" stops short of
// Infinity.
TEST(JsonReader, RefusesWhatIsNotJson) {
  struct Case {
    std::string json;
    uint64_t at;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"a\": 01}", 7},    {"{\"a\": -}", 7},        {"{\"a\": 1.}", 8},   {"{\"a\": 1e}", 8},
           {"{\"a\": tru}", 9},   {"{\"a\": truex}", 10},   {"{\"a\" 1}", 5},      {"{\"a\": 1,}", 8},
           {"[1 2]", 3},          {"[1,]", 3},              {"{1: 2}", 1},         {"[NaN, Inf]", 9},
           {"{\"a\": [}", 7},     {"]", 0},                 {"{\"a\": \"open", 11}, {"[1, 2", 5},
           {"-", 1},              {"secret text", 0},
       }) {
    const Read r = read(c.json);
    EXPECT_TRUE(r.failed) << c.json;
    EXPECT_EQ(r.error_at, c.at) << c.json;
  }
}

TEST(JsonReader, ReadsValuesAndSequences) {
  // After the object, "[2]" and "\"e\"" are read as further top-level values, and their paths
  // start again from the root.
  const Read r = read(R"({"a": [1, -0.5e+3, true, null, {"b": false}, NaN, -Infinity], "c": "d"} [2] "e")");
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.scalars, (std::vector<std::string>{"a.0=1", "a.1=-0.5e+3", "a.2=true", "a.3=null", "a.4.b=false",
                                                 "a.5=NaN", "a.6=-Infinity", "0=2"}));
  EXPECT_EQ(r.strings, (std::vector<std::string>{"key a", "key b", "key c", "c=d", "=e"}));
  EXPECT_EQ(r.events, (std::vector<std::string>{"{", "[", "{", "}", "]", "}", "[", "]"}));
}

TEST(JsonReader, NestingPastTheLimitIsNotRead) {
  const Read deep = read(std::string(64, '[') + std::string(64, ']'));
  EXPECT_FALSE(deep.failed);
  // Depth 64 is accepted; the 65th "[", at offset 64, is refused.
  const Read deeper = read(std::string(65, '[') + std::string(65, ']'));
  EXPECT_TRUE(deeper.failed);
  EXPECT_EQ(deeper.error_at, 64u);
}

// However the input is cut (inside characters, escapes, surrogate pairs, numbers, literals), the
// reader reports the same strings, scalars and spelling.
TEST(JsonReader, PiecesCutAnywhereReadTheSame) {
  const std::string doc = testing::document(3, 600);
  const std::string json = R"({"messages": [{"role": "user", "content": ")" + testing::json_escaped(doc) +
                           R"("}, {"n": -12.5e3, "ok": true, "u": "\ud83d\ude00 caf)" + "\xC3\xA9" + R"("}]})";
  const Read whole = read(json);
  ASSERT_FALSE(whole.failed);
  for (unsigned seed = 0; seed < 40; ++seed) {
    // Both the seed and the cut setting vary across runs, so boundaries land inside UTF-8
    // characters, escapes, numbers and literals.
    const Read cut = read(json, testing::pieces(json, seed, seed < 20 ? 3 : 40));
    ASSERT_FALSE(cut.failed) << seed;
    EXPECT_EQ(cut.strings, whole.strings) << seed;
    EXPECT_EQ(cut.scalars, whole.scalars) << seed;
    EXPECT_EQ(cut.spelling, whole.spelling) << seed;
  }
}

}  // namespace
}  // namespace zarvo::textview
