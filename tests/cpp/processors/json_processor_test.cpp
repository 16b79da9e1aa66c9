// JsonChunkProcessor: limit, UTF-8 handling, filtering, typing, the flat object.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "config/processor_config.hpp"
#include "processors/json/json_chunk_processor.hpp"
#include "processors/json/utf8_decode.hpp"
#include "reference/json_reference.hpp"
#include "test_support.hpp"

namespace zarvo::processors {
namespace {

using nlohmann::json;
using testing::bytes_of;
using testing::capture_lines;
using testing::merge_first_wins;

// Builds a configuration that sets only the JSON section's two limits; passing nullopt leaves a
// field unset, so with_config falls back to its defaults (64 for the minimum length and 16777216
// for the buffer, as WithConfigFallbacks checks).
config::ProcessorConfig json_config(std::optional<uint64_t> min_len,
                                    std::optional<uint64_t> max_buffer = std::nullopt) {
  config::ProcessorConfig c;
  c.json.min_object_length = min_len;
  c.json.max_buffer_size = max_buffer;
  return c;
}

// process_json of over chunks: the dict (first value wins) and the printed lines.
struct ProcessJsonRun {
  // Paths merged across every chunk result and finalize with first-wins, so a path keeps the value
  // from the earliest snapshot that held it.
  std::map<std::string, json> dict;
  std::vector<std::string> lines;
  // Each chunk's returned vector as is; an empty entry means that chunk gave no snapshot.
  std::vector<std::vector<json>> per_chunk;
};

// The processor is built inside capture_lines so every printed line, finalize's included, is
// captured. An ASSERT inside the lambda returns only from the lambda, so a rejected chunk ends the
// loop and finalize is then not called.
ProcessJsonRun process_json(const std::vector<std::string>& chunks,
                            const config::ProcessorConfig& config) {
  ProcessJsonRun run;
  run.lines = capture_lines([&] {
    auto p = JsonChunkProcessor::with_config(config);
    for (const auto& chunk : chunks) {
      auto r = p.process_chunk(bytes_of(chunk));
      ASSERT_TRUE(r.ok()) << r.error();
      run.per_chunk.push_back(*r);
      merge_first_wins(run.dict, *r);
    }
    // Merged last, so under first-wins finalize's object can only add paths that no chunk snapshot
    // already had.
    merge_first_wins(run.dict, p.finalize());
  });
  return run;
}

TEST(JsonProcessor, WithConfigFallbacks) {
  config::ProcessorConfig unset;
  auto p = JsonChunkProcessor::with_config(unset);
  // An unset buffer limit falls back to 16 MiB (16777216 bytes) and an unset minimum length to 64.
  EXPECT_EQ(p.max_buffer_size(), 16777216u);
  EXPECT_EQ(p.min_object_length(), 64u);
  auto q = JsonChunkProcessor::with_config(json_config(3, 10));
  EXPECT_EQ(q.max_buffer_size(), 10u);
  EXPECT_EQ(q.min_object_length(), 3u);
}

TEST(JsonProcessor, NameAndAgeWithLimitZero) {
  // A limit of zero keeps every value, even the 2-byte text of 30.
  auto run = process_json({R"({"name": "John", )", R"("age": 30})"}, json_config(0));
  EXPECT_EQ(run.dict, (std::map<std::string, json>{{"name", "John"}, {"age", 30}}));
  ASSERT_EQ(run.per_chunk.size(), 2u);
  ASSERT_EQ(run.per_chunk[0].size(), 1u);
  // After the first chunk only name is complete; the age member has not been read yet.
  EXPECT_EQ(run.per_chunk[0][0], json({{"name", "John"}}));
  // Cumulative snapshot, keys in ascending byte order.
  ASSERT_EQ(run.per_chunk[1].size(), 1u);
  // dump compares text, so order matters: "age" sorts before "name" by bytes, and 30 comes out as
  // an integer, not a string.
  EXPECT_EQ(run.per_chunk[1][0].dump(), R"({"age":30,"name":"John"})");
  // Finalize prints one line with the pair count of the flat object, here 2.
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "json.finalize: Final result: Adding flattened object with 2 key-value pairs"}));
}

TEST(JsonProcessor, DefaultLimitDropsShortValues) {
  // With nullopt the minimum becomes 64; "John" (4 bytes) and "30" (2 bytes) are both shorter, so
  // nothing is kept, no snapshot is returned and finalize prints nothing.
  auto run = process_json({R"({"name": "John", )", R"("age": 30})"}, json_config(std::nullopt));
  EXPECT_TRUE(run.dict.empty());
  EXPECT_TRUE(run.per_chunk[0].empty());
  EXPECT_TRUE(run.lines.empty());
  // The configuration record's defaults (64) behave the same.
  auto run2 = process_json({R"({"name": "John", )", R"("age": 30})"},
                           config::ProcessorConfig::defaults());
  EXPECT_TRUE(run2.dict.empty());
}

TEST(JsonProcessor, LengthFilterIsOnValueBytes) {
  const std::string v63(63, 'x'), v64(64, 'y');
  // The filter drops values shorter than the minimum: 63 bytes is dropped, exactly 64 is kept.
  auto run = process_json({R"({"a": ")" + v63 + R"(", "b": ")" + v64 + R"("})"}, json_config(64));
  EXPECT_EQ(run.dict, (std::map<std::string, json>{{"b", v64}}));
}

struct TypingCase {
  const char* document;
  const char* path;
  json value;
};

class ProcessorTyping : public ::testing::TestWithParam<TypingCase> {};

// Each document is fed whole with limit zero; count checks that the path exists before the value
// is read.
TEST_P(ProcessorTyping, Value) {
  const auto& c = GetParam();
  auto run = process_json({c.document}, json_config(0));
  ASSERT_EQ(run.dict.count(c.path), 1u) << c.document;
  EXPECT_EQ(run.dict[c.path], c.value);
  // The type check matters because json equality alone treats 42 and 42.0 as equal.
  EXPECT_EQ(run.dict[c.path].type(), c.value.type());
}

// Quoted values are typed as well: "true" becomes a boolean and "42" an integer, while "1e400" and
// "nan" stay strings.
INSTANTIATE_TEST_SUITE_P(
    Part22, ProcessorTyping,
    ::testing::Values(
        TypingCase{R"({"a": {"b": [1, {"c": "x"}]}})", "a.b.0", 1},
        TypingCase{R"({"a": {"b": [1, {"c": "x"}]}})", "a.b.1.c", "x"},
        TypingCase{"[[1,2],[3]]", "1.0", 3},
        TypingCase{R"({"s": "true"})", "s", true},
        TypingCase{R"({"s": "42"})", "s", 42},
        TypingCase{R"({"s": "1e400"})", "s", "1e400"},
        TypingCase{R"({"s": "nan"})", "s", "nan"},
        TypingCase{R"({"n": nan})", "n", "nan"},
        TypingCase{R"({"n": -2.5})", "n", -2.5},
        TypingCase{R"({"n": null})", "n", nullptr},
        // An escaped quote pair around hi and a final \n: plain quotes and a letter n.
        TypingCase{R"({"q": "\"hi\"\n"})", "q", "\"hi\"n"}));

// The chunk end finishes 12 as a literal for key a; 34 then starts a new literal that has no key,
// so its path is the empty string.
TEST(JsonProcessor, NumberSplitAcrossChunksIsTwoLiterals) {
  auto run = process_json({R"({"a": 12)", R"(34})"}, json_config(0));
  EXPECT_EQ(run.dict, (std::map<std::string, json>{{"a", 12}, {"", 34}}));
}

// Neither fragment gives a pair, and the only line printed is the warning for the first fragment.
TEST(JsonProcessor, TruSplitFromE) {
  auto run = process_json({R"({"a": tru)", R"(e})"}, json_config(0));
  EXPECT_TRUE(run.dict.empty());
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{"json.parser: WARNING: Invalid literal encountered: tru"}));
}

// limit is the configured buffer size, chunk_length the exact byte length of the second chunk, and
// fails whether that chunk must be rejected.
struct LimitCase {
  uint64_t limit;
  size_t chunk_length;
  bool fails;
};

class BufferLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BufferLimit, MessageAndNoChange) {
  const auto& c = GetParam();
  auto p = JsonChunkProcessor::with_config(json_config(0, c.limit));
  // The first chunk is 11 bytes, so it is accepted whenever limit is at least 11; with limit 0 it
  // is rejected too, which the or-clause allows.
  ASSERT_TRUE(p.process_chunk(bytes_of(R"({"a": "b", )")).ok() || c.limit < 11);
  const json before = p.flattened_object();
  const uint64_t counter = p.chunk_counter();
  // A 6-byte opening, chunk_length minus 8 letters and a 2-byte close give exactly chunk_length
  // bytes, e.g. 6 + 9 + 2 = 17; resize pads or trims the result for shorter lengths.
  std::string chunk = R"("k": ")" + std::string(c.chunk_length > 8 ? c.chunk_length - 8 : 0, 'v') + "\"}";
  chunk.resize(c.chunk_length, ' ');
  auto r = p.process_chunk(bytes_of(chunk));
  if (c.fails) {
    ASSERT_FALSE(r.ok());
    // The expected message reads "0 + n > limit", with n the chunk's byte length.
    EXPECT_EQ(r.error(), "Buffer size limit exceeded: 0 + " + std::to_string(c.chunk_length) +
                             " > " + std::to_string(c.limit));
    // A rejected chunk changes neither the flat object nor the chunk counter.
    EXPECT_EQ(p.flattened_object(), before);
    EXPECT_EQ(p.chunk_counter(), counter);
    // Still usable.
    if (c.limit >= 2) {
      EXPECT_TRUE(p.process_chunk(bytes_of("{}")).ok());
    }
  } else {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(p.chunk_counter(), counter + 1);
  }
}

// Equal lengths pass and one byte more fails, so the check is a strict greater-than.
INSTANTIATE_TEST_SUITE_P(Part22, BufferLimit,
                         ::testing::Values(LimitCase{16, 16, false}, LimitCase{16, 17, true},
                                           LimitCase{1048576, 1048577, true},
                                           LimitCase{1048576, 1048576, false},
                                           LimitCase{0, 1, true}));

TEST(JsonProcessor, DefaultLimitRejectsOneByteMore) {
  // An absent limit is the configuration's default, 16 MiB.
  auto p = JsonChunkProcessor::with_config(json_config(0));
  // 16777217 is one byte above the 16 MiB default.
  std::string big(16777217, ' ');
  auto r = p.process_chunk(bytes_of(big));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Buffer size limit exceeded: 0 + 16777217 > 16777216");
}

// A character cut by a chunk boundary is read whole, wherever the cut falls: the value does not
// depend on how the reads fall.
TEST(JsonProcessor, CharacterSplitBetweenChunksIsReadWhole) {
  const std::string doc = "{\"k\": \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!\"}";
  const auto whole = process_json({doc}, json_config(0));
  ASSERT_EQ(whole.dict, (std::map<std::string, json>{{"k", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!"}}));
  // Every first cut is tried with every third second cut, giving three chunks of which the middle
  // may be empty when second equals cut; each split must give the same dict and lines as the whole
  // document.
  for (size_t cut = 1; cut < doc.size(); ++cut) {
    for (size_t second = cut; second < doc.size(); second += 3) {
      auto run = process_json({doc.substr(0, cut), doc.substr(cut, second - cut), doc.substr(second)}, json_config(0));
      EXPECT_EQ(run.dict, whole.dict) << "cut at " << cut << " and " << second;
      EXPECT_EQ(run.lines, whole.lines) << "cut at " << cut << " and " << second;
    }
  }
}

TEST(JsonProcessor, CharacterCutByTheEndOfTheStreamIsReportedAtFinalize) {
  // The stream ends with two bytes that start a character but never finish it; finalize reports
  // them as remaining, and still emits the flat object with its one pair.
  auto run = process_json({"{\"k\": \"caf\"} \xE2\x82"}, json_config(0));
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "json.finalize: Finalizing with 2 bytes remaining in buffer (likely incomplete JSON)",
                "json.finalize: Final result: Adding flattened object with 1 key-value pairs"}));
}

TEST(JsonProcessor, InvalidUtf8WarnsOncePerChunkAndReplacesEachSequence) {
  auto run = process_json({"{\"k\": \"a\xFF" "b\xE0\x80" "c\xED\xA0\x80" "d\"}"}, json_config(0));
  // FF: one; E0 80: E0 alone (80 is not allowed after E0), then 80 alone; ED A0 80: three.
  EXPECT_EQ(run.dict["k"],
            json("a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "d"));
  // Two lines: a single UTF-8 warning for the whole chunk despite several bad sequences, and
  // finalize's line.
  ASSERT_EQ(run.lines.size(), 2u);
  // Index 8 is the chunk offset of the first bad byte, right after the 8 bytes of {"k": "a.
  EXPECT_EQ(run.lines[0],
            "Warning: Invalid UTF-8 sequence in buffer: invalid utf-8 sequence of 1 bytes from index 8");
}

TEST(JsonProcessor, RepeatedKeysAcrossDocumentsKeepFirstInDict) {
  auto run = process_json({R"({"k": "first"})", R"({"k": "second"})"}, json_config(0));
  // The dict keeps the first value through first-wins merging, while the processor's own flat
  // object is overwritten by the later document.
  EXPECT_EQ(run.dict, (std::map<std::string, json>{{"k", "first"}}));
  // The flat object itself holds the later value.
  ASSERT_EQ(run.per_chunk[1].size(), 1u);
  EXPECT_EQ(run.per_chunk[1][0], json({{"k", "second"}}));
}

TEST(JsonProcessor, SnapshotOnlyWhenTheChunkYieldsPairs) {
  // Minimum length 3: "long" (4 bytes) is kept, "x" (1 byte) is dropped.
  auto p = JsonChunkProcessor::with_config(json_config(3));
  capture_lines([&] {
    auto a = p.process_chunk(bytes_of(R"({"a": "long", "b": )"));
    ASSERT_TRUE(a.ok());
    // Only a's pair is complete; the b member waits for its value in a later chunk.
    EXPECT_EQ(a->size(), 1u);
    // No pairs: nothing returned even though the flat object is not empty.
    auto b = p.process_chunk(bytes_of("   "));
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->empty());
    // A pair that is dropped by the length filter still returns the snapshot.
    auto c = p.process_chunk(bytes_of(R"("x"})"));
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->size(), 1u);
    EXPECT_EQ((*c)[0], json({{"a", "long"}}));
  });
  // All three accepted chunks count, including the one that returned nothing.
  EXPECT_EQ(p.chunk_counter(), 3u);
}

TEST(JsonProcessor, KeysAscendInByteOrder) {
  auto p = JsonChunkProcessor::with_config(json_config(0));
  // Byte order puts upper case before lower case, a key before any longer key it prefixes ("a"
  // before "a.b"), and keys starting with a byte above 0x7F last.
  auto r = p.process_chunk(bytes_of("{\"\xC3\xA9\": 1, \"b\": 2, \"B\": 3, \"a.b\": 4, \"a\": 5}"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  std::vector<std::string> keys;
  for (auto it = (*r)[0].begin(); it != (*r)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a.b", "b", "\xC3\xA9"}));
}

TEST(JsonProcessor, FinalizeEmptyPrintsNothing) {
  // With no pairs ever found, finalize returns an empty vector and prints no line.
  auto p = JsonChunkProcessor::with_config(json_config(0));
  std::vector<json> out;
  auto lines = capture_lines([&] { out = p.finalize(); });
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(lines.empty());
}

TEST(JsonProcessor, MemoryStaysSmallAcrossALongStream) {
  // Every value here is below 64 bytes, so the flat object stays empty while a document of more
  // than a megabyte streams through in 4096-byte chunks.
  auto p = JsonChunkProcessor::with_config(json_config(64));
  std::string doc = "[";
  for (int i = 0; i < 50000; ++i) doc += R"({"id": )" + std::to_string(i) + R"(, "t": "short"},)";
  doc += "]";
  size_t peak = 0;
  for (size_t i = 0; i < doc.size(); i += 4096) {
    auto r = p.process_chunk(bytes_of(std::string_view(doc).substr(i, 4096)));
    ASSERT_TRUE(r.ok());
    peak = std::max(peak, p.retained_bytes());
  }
  EXPECT_LT(peak, 1024u);
}

// Differential: random bytes (valid and invalid UTF-8, JSON-ish) in random chunks, against the
// plain reference model, values and printed lines alike.
TEST(JsonProcessor, AgreesWithReferenceOnRandomInput) {
  std::mt19937_64 rng(99);
  // Pieces include lone trailing bytes and cut-short sequences so that chunk ends and invalid
  // bytes meet in every order.
  static const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", " ", "\"", "\\", "\"key\"", "\"some value\"", "true", "12",
      "-1e5", "1e999", "nan", "tru", "\xC3\xA9", "\xC3", "\xA9", "\xE2\x82", "\xAC", "\xFF",
      "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC2\xA0", "\"42\"", "\"-0.0\""};
  for (int round = 0; round < 300; ++round) {
    std::string doc;
    size_t tokens = 5 + rng() % 100;
    for (size_t i = 0; i < tokens; ++i) doc += pieces[rng() % pieces.size()];
    uint64_t min_len = rng() % 4;
    // Limits of 4 to 19 bytes against chunks of 1 to 20 bytes make rejected chunks common, so the
    // error path is compared too.
    uint64_t limit = 4 + rng() % 16;
    auto p = JsonChunkProcessor::with_config(json_config(min_len, limit));
    reference::JsonProcessorReference ref(limit, min_len);
    std::vector<std::string> ref_lines;
    size_t i = 0;
    auto lines = capture_lines([&] {
      while (i < doc.size()) {
        size_t n = std::min(doc.size() - i, size_t{1} + rng() % 20);
        auto chunk = bytes_of(std::string_view(doc).substr(i, n));
        std::string ref_error;
        auto a = p.process_chunk(chunk);
        auto b = ref.process_chunk(chunk, &ref_lines, &ref_error);
        // Both sides must agree on accepting or rejecting each chunk; on rejection only the error
        // text is compared.
        ASSERT_EQ(a.ok(), b.has_value());
        if (a.ok()) {
          ASSERT_EQ(*a, *b);
        } else {
          ASSERT_EQ(a.error(), ref_error);  // nothing changed on either side; skip the chunk
        }
        i += n;
      }
    });
    ASSERT_EQ(lines, ref_lines) << round;
    // finalize is not called here; the flat objects are compared directly.
    ASSERT_EQ(p.flattened_object(), ref.flattened_object());
  }
}

// ---------------------------------------------------------------------------------------------
// Snapshots as changes (process_chunk_changes).

// One chunk's snapshot as changes: each member as path, value and whether it was added; nullopt
// for no snapshot.
using ChangedMembers = std::vector<std::tuple<std::string, json, bool>>;

// members set to nullopt means no snapshot is expected for this chunk; appends_only defaults to
// true.
struct ChangesStep {
  std::string chunk;
  std::optional<ChangedMembers> members;
  bool appends_only = true;
};

struct ChangesCase {
  const char* name;
  uint64_t min_len;
  std::vector<ChangesStep> steps;
};

class SnapshotChanges : public ::testing::TestWithParam<ChangesCase> {};

TEST_P(SnapshotChanges, Members) {
  const auto& c = GetParam();
  auto p = JsonChunkProcessor::with_config(json_config(c.min_len));
  capture_lines([&] {
    for (const auto& step : c.steps) {
      // The result holds an optional change set: empty when the chunk gives no snapshot.
      auto r = p.process_chunk_changes(bytes_of(step.chunk));
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(r->has_value(), step.members.has_value()) << step.chunk;
      if (!*r) continue;
      ChangedMembers members;
      // Each member's value is converted through to_json so it can be compared with plain json.
      for (const auto& m : (*r)->members) members.emplace_back(m.path, m.value->to_json(), m.added);
      EXPECT_EQ(members, *step.members) << step.chunk;
      EXPECT_EQ((*r)->appends_only, step.appends_only) << step.chunk;
      // size is the member count of the whole flat object after the chunk, not the number of
      // changes.
      EXPECT_EQ((*r)->size, p.flattened_object().size());
    }
  });
}

// In AddedBetweenKeys the first two steps only add paths sorting after the previous largest key,
// so they stay appends_only; in TwiceInOneChunk "0" sorts before "a", so members come in path
// order, not in the order they were read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotChanges,
    ::testing::Values(
        ChangesCase{"AddedAfterTheLastKeyAppend", 0,
                    {ChangesStep{R"({"b": 1, )", ChangedMembers{{"b", 1, true}}},
                     ChangesStep{R"("c": "x", )", ChangedMembers{{"c", "x", true}}}}},
        // m.10 sorts between m.1 and m.2.
        ChangesCase{"AddedBetweenKeys", 0,
                    {ChangesStep{R"({"m": ["a", "b", "c", )",
                                 ChangedMembers{{"m.0", "a", true}, {"m.1", "b", true}, {"m.2", "c", true}}},
                     ChangesStep{R"("d", "e", "f", "g", "h", "i", "j", )",
                                 ChangedMembers{{"m.3", "d", true}, {"m.4", "e", true}, {"m.5", "f", true},
                                                {"m.6", "g", true}, {"m.7", "h", true}, {"m.8", "i", true},
                                                {"m.9", "j", true}}},
                     ChangesStep{R"("k"]})", ChangedMembers{{"m.10", "k", true}}, false}}},
        // A replaced value keeps its place; an equal value counts as replaced.
        ChangesCase{"ReplacedValues", 0,
                    {ChangesStep{R"({"a": 1, "b": 2})", ChangedMembers{{"a", 1, true}, {"b", 2, true}}},
                     ChangesStep{R"({"a": 3, "b": 2})", ChangedMembers{{"a", 3, false}, {"b", 2, false}}}}},
        // A path assigned twice in one chunk comes once, with its last value, as added.
        ChangesCase{"TwiceInOneChunk", 0,
                    {ChangesStep{R"({"a": 1} {"a": 2} {"0": 5})",
                                 ChangedMembers{{"0", 5, true}, {"a", 2, true}}}}},
        // Pairs that the length filter drops still make a snapshot, with no changes.
        ChangesCase{"DroppedPairsMakeAnEmptyChange", 3,
                    {ChangesStep{R"({"a": "long", )", ChangedMembers{{"a", "long", true}}},
                     ChangesStep{"  ", std::nullopt},
                     ChangesStep{R"("b": "x"})", ChangedMembers{}}}},
        // No snapshot while the flat object is empty.
        ChangesCase{"NothingKept", 10, {ChangesStep{R"({"a": "short"})", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Differential: applying each chunk's changes to a copy of the previous snapshot gives exactly
// process_chunk's snapshot, on random JSON-like input with repeated and interleaved keys.
TEST(JsonProcessor, ChangesRebuildEverySnapshot) {
  std::mt19937_64 rng(7);
  static const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", " ", "\"", "\\", "\"a\"", "\"b\"", "\"k10\"", "\"k2\"",
      "\"some value\"", "\"other\"", "true", "12", "-1e5", "nan", "tru", "\xC3\xA9", "\xC3", "\"42\""};
  for (int round = 0; round < 300; ++round) {
    std::string doc;
    const size_t tokens = 5 + rng() % 200;
    for (size_t i = 0; i < tokens; ++i) doc += pieces[rng() % pieces.size()];
    const uint64_t min_len = rng() % 4;
    const uint64_t limit = 4 + rng() % 24;
    auto full = JsonChunkProcessor::with_config(json_config(min_len, limit));
    auto changing = JsonChunkProcessor::with_config(json_config(min_len, limit));
    // Holds what a consumer would have after applying every change set so far.
    json::object_t model;  // the consumer's copy of the last snapshot
    capture_lines([&] {
      for (size_t i = 0; i < doc.size();) {
        const size_t n = std::min(doc.size() - i, size_t{1} + rng() % 24);
        const auto chunk = bytes_of(std::string_view(doc).substr(i, n));
        i += n;
        auto a = full.process_chunk(chunk);
        auto b = changing.process_chunk_changes(chunk);
        ASSERT_EQ(a.ok(), b.ok());
        if (!a.ok()) {
          ASSERT_EQ(a.error(), b.error());
          continue;
        }
        // process_chunk gives at most one snapshot, and a change set must exist exactly when it
        // does.
        ASSERT_EQ(a->size(), b->has_value() ? 1u : 0u);
        if (!*b) continue;
        const auto& changes = **b;
        const std::optional<std::string> last_before =
            model.empty() ? std::nullopt : std::optional(model.rbegin()->first);
        bool appends_only = true;
        for (size_t k = 0; k < changes.members.size(); ++k) {
          const auto& m = changes.members[k];
          if (k > 0) {
            // Strictly ascending paths also mean no path appears twice in one change set.
            ASSERT_LT(changes.members[k - 1].path, m.path);
          }
          // added must be true exactly when the model did not yet hold the path.
          ASSERT_EQ(m.added, model.count(m.path) == 0) << m.path;
          // Only added paths that sort below the previous largest key break appends_only;
          // replacing a value never does.
          if (m.added && last_before && m.path < *last_before) appends_only = false;
          model[std::string(m.path)] = m.value->to_json();
        }
        ASSERT_EQ(changes.appends_only, appends_only);
        ASSERT_EQ(changes.size, model.size());
        // After applying the changes, the model must equal the full snapshot exactly.
        ASSERT_EQ(json(model), (*a)[0]) << round;
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8 decoder.

struct Utf8Case {
  std::string bytes;
  // An empty description means the bytes must validate with no fault.
  std::string description;  // empty: valid
  std::string lossy;
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, FaultAndReplacement) {
  const auto& c = GetParam();
  // validate returns an optional fault; the expected text is its describe() output, or empty when
  // there is no fault.
  auto fault = utf8::validate(bytes_of(c.bytes));
  EXPECT_EQ(fault ? fault->describe() : std::string(), c.description);
  std::string lossy;
  utf8::decode_lossy(bytes_of(c.bytes), lossy);
  EXPECT_EQ(lossy, c.lossy);
  // Same as the byte-by-byte reference.
  EXPECT_EQ(reference::ref_utf8_lossy(bytes_of(c.bytes)), c.lossy);
}

// R is appended once for each replaced sequence in the expected lossy output.
const std::string R = "\xEF\xBF\xBD";

// Only the first fault is described, while the lossy output covers every one: "\xC0\xAF" gives two
// R because each byte is rejected alone, while "\xE0\xA0z" gives one R for a two-byte prefix
// followed by z.
INSTANTIATE_TEST_SUITE_P(
    Strict, Utf8Table,
    ::testing::Values(
        Utf8Case{"", "", ""}, Utf8Case{"plain ascii text", "", "plain ascii text"},
        Utf8Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Utf8Case{"abc\xC3", "incomplete utf-8 byte sequence from index 3", "abc" + R},
        Utf8Case{"\xA9z", "invalid utf-8 sequence of 1 bytes from index 0", R + "z"},
        Utf8Case{"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
        Utf8Case{"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        Utf8Case{"\xE0\xA0z", "invalid utf-8 sequence of 2 bytes from index 0", R + "z"},
        Utf8Case{"\xE0\xA0", "incomplete utf-8 byte sequence from index 0", R},
        Utf8Case{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        Utf8Case{"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0", R + "z"},
        Utf8Case{"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
        Utf8Case{"\xF5", "invalid utf-8 sequence of 1 bytes from index 0", R},
        Utf8Case{"12345678\xFF", "invalid utf-8 sequence of 1 bytes from index 8", "12345678" + R}));

TEST(Utf8, RandomBytesAgreeWithReference) {
  std::mt19937_64 rng(5);
  // Strings up to 11 bytes long are drawn from this alphabet; validate's fault text and the lossy
  // output must match the reference exactly.
  const std::string alphabet = "a\x80\xBF\xC2\xC3\xDF\xE0\xE1\xED\xEF\xF0\xF4\xF5\xFF\xA0\x90\x8F";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    size_t len = rng() % 12;
    for (size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    auto a = utf8::validate(bytes_of(s));
    auto b = reference::ref_utf8_validate(bytes_of(s));
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      ASSERT_EQ(a->describe(), reference::ref_utf8_describe(*b));
    }
    std::string lossy;
    utf8::decode_lossy(bytes_of(s), lossy);
    ASSERT_EQ(lossy, reference::ref_utf8_lossy(bytes_of(s)));
  }
}

}  // namespace
}  // namespace zarvo::processors
