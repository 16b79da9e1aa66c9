// AeChunkProcessor: cut rules, fingerprints, chunk independence.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/processor_config.hpp"
#include "processors/ae/ae_chunk_processor.hpp"
#include "reference/ae_reference.hpp"
#include "test_support.hpp"

namespace zarvo::processors {
namespace {

struct Settings {
  std::optional<uint32_t> key_bits;
  std::optional<uint64_t> max_block;
  std::optional<uint64_t> min_block;
  std::optional<uint64_t> window;
};

AeChunkProcessor make(const Settings& s = {}) {
  config::ProcessorConfig c;
  c.chunker.key_bits = s.key_bits;
  c.chunker.max_block_size = s.max_block;
  c.chunker.min_block_size = s.min_block;
  c.chunker.ae_window = s.window;
  return AeChunkProcessor::with_config(c);
}

reference::AeReference make_reference(const Settings& s = {}) {
  return reference::AeReference(s.key_bits.value_or(32), s.max_block.value_or(192),
                                s.min_block.value_or(64), s.window.value_or(64));
}

std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

// process_ae's dict: nmer -> block, a later entry replacing an earlier one.
using NmerDict = std::map<uint64_t, Block>;
void merge_into(NmerDict& d, const FingerprintMap& m) {
  for (const auto& [fp, block] : m) d[nmer_from_fingerprint(fp)] = block;
}

TEST(AeChunker, WithConfigFallbacks) {
  auto p = make();
  EXPECT_EQ(p.bitmask(), 0xFFFFFFFFu);
  EXPECT_EQ(p.max_block_size(), 192u);
  EXPECT_EQ(p.min_block_size(), 64u);
  EXPECT_EQ(p.window_size(), 64u);
  auto q = make({8, 100, 10, 5});
  EXPECT_EQ(q.bitmask(), 0xFFu);
  EXPECT_EQ(q.max_block_size(), 100u);
  EXPECT_EQ(q.min_block_size(), 10u);
  EXPECT_EQ(q.window_size(), 5u);
  // The configuration record's defaults give the same chunker.
  auto d = AeChunkProcessor::with_config(config::ProcessorConfig::defaults());
  EXPECT_EQ(d.max_block_size(), 192u);
  EXPECT_EQ(d.min_block_size(), 64u);
  EXPECT_EQ(d.window_size(), 64u);
}

TEST(AeChunker, KeyBitsMaskTable) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},          {1, 1},         {8, 0xFF},   {32, 0xFFFFFFFF}, {63, 0x7FFFFFFFFFFFFFFF},
      {64, ~uint64_t{0}}, {65, 1},      {72, 0xFF},  {128, 0}};
  for (auto [k, mask] : cases) EXPECT_EQ(key_bits_mask(k), mask) << k;
}

TEST(AeChunker, FingerprintTextTable) {
  EXPECT_EQ(fingerprint_text(0), "0");
  EXPECT_EQ(fingerprint_text(0x00ab), "ab");
  EXPECT_EQ(fingerprint_text(0x10), "10");
  EXPECT_EQ(fingerprint_text(0xdeadbeef), "deadbeef");
  EXPECT_EQ(fingerprint_text(~uint64_t{0}), "ffffffffffffffff");
  const std::pair<const char*, uint64_t> parse[] = {
      {"ab", 171},  {"AB", 171}, {"+ab", 171}, {"0000000000000000ab", 171}, {"0", 0},
      {"", 0},      {"-1", 0},   {"g", 0},     {"ffffffffffffffff", ~uint64_t{0}},
      {"10000000000000000", 0},  {"+", 0},     {"a b", 0}};
  for (auto [text, value] : parse) EXPECT_EQ(nmer_from_fingerprint(text), value) << text;
}

TEST(AeChunker, MaskedValueAbIsReportedAsAb) {
  // Find a 4-byte block whose XXH3 has 0x00ab in its low 16 bits.
  uint32_t n = 0;
  for (;; ++n) {
    if ((XXH3_64bits(&n, 4) & 0xFFFF) == 0x00ab) break;
  }
  std::vector<uint8_t> block(4);
  std::memcpy(block.data(), &n, 4);
  auto p = make({16, 4, 1, 64});
  EXPECT_EQ(p.compute_hash(block), "ab");
  auto m = p.process_chunk(block);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, "ab");
  EXPECT_EQ(nmer_from_fingerprint(m[0].first), 171u);
  EXPECT_EQ(m[0].second, block);
}

TEST(AeChunker, KeyBits64KeepsWholeHash) {
  auto p = make({64, std::nullopt, std::nullopt, std::nullopt});
  std::vector<uint8_t> data(65);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i == 0 ? 200 : i % 50);
  auto m = p.process_chunk(data);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, fingerprint_text(XXH3_64bits(data.data(), data.size())));
  EXPECT_EQ(p.compute_hash(data), fingerprint_text(XXH3_64bits(data.data(), data.size())));
}

TEST(AeChunker, KeyBits8GiveAtMost256Nmers) {
  auto p = make({8, 16, 4, 4});
  std::mt19937_64 rng(3);
  std::vector<uint8_t> data(200000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  NmerDict dict;
  merge_into(dict, p.process_chunk(data));
  EXPECT_GT(p.chunk_counter(), 5000u);
  EXPECT_LE(dict.size(), 256u);
  EXPECT_GT(dict.size(), 200u);
  for (const auto& [nmer, block] : dict) {
    EXPECT_LT(nmer, 256u);
    EXPECT_EQ(nmer, XXH3_64bits(block.data(), block.size()) & 0xFF);
  }
}

TEST(AeChunker, SixtyThreeBytesGiveNoBlock) {
  auto p = make();
  EXPECT_TRUE(p.process_chunk(repeat('a', 63)).empty());
  EXPECT_EQ(p.pending_bytes(), 63u);
  EXPECT_FALSE(p.finalize().has_value());
}

TEST(AeChunker, ThousandBytesOfA) {
  auto data = repeat(0x61, 1000);
  auto p = make();
  auto m = p.process_chunk(data);
  // 15 identical blocks of 65 bytes: one entry; a tail of 25 bytes is dropped.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].second, repeat(0x61, 65));
  EXPECT_EQ(m[0].first, fingerprint_text(XXH3_64bits(m[0].second.data(), 65) & 0xFFFFFFFF));
  EXPECT_EQ(p.chunk_counter(), 15u);
  EXPECT_EQ(p.total_bytes_read(), 1000u);
  EXPECT_EQ(p.pending_bytes(), 25u);
  EXPECT_FALSE(p.finalize().has_value());

  // One byte at a time: the same 15 cuts.
  auto q = make();
  size_t entries = 0;
  for (uint8_t b : data) entries += q.process_chunk(std::span<const uint8_t>(&b, 1)).size();
  EXPECT_EQ(entries, 15u);
  EXPECT_EQ(q.chunk_counter(), 15u);
}

TEST(AeChunker, IncreasingBytesRunToMaxBlock) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i);
  auto p = make({std::nullopt, 100, std::nullopt, std::nullopt});
  auto m = p.process_chunk(data);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].second, data);
  EXPECT_EQ(p.pending_bytes(), 0u);
}

// A block whose maximum is 0x7F at index 0, filler 0x20, with chosen bytes placed at indices.
std::vector<uint8_t> shaped(size_t length, std::map<size_t, uint8_t> at) {
  std::vector<uint8_t> v(length, 0x20);
  v[0] = 0x7F;
  for (auto [i, b] : at) v[i] = b;
  return v;
}

struct CutCase {
  const char* name;
  Settings settings;
  std::vector<uint8_t> input;
  std::vector<size_t> blocks;  // sizes of all blocks cut, in order (equal blocks included)
  size_t pending;
};

class CutTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTable, Blocks) {
  const auto& c = GetParam();
  auto p = make(c.settings);
  auto m = p.process_chunk(c.input);
  EXPECT_EQ(p.pending_bytes(), c.pending);
  EXPECT_EQ(p.chunk_counter(), c.blocks.size());
  // The plain reference model cuts the expected blocks and returns the same map (equal blocks
  // share one entry); one-byte-at-a-time feeding gives the same blocks.
  auto r = make_reference(c.settings);
  EXPECT_EQ(r.process_chunk(c.input), m);
  std::vector<size_t> cut_sizes;
  for (const auto& b : r.all_blocks()) cut_sizes.push_back(b.size());
  EXPECT_EQ(cut_sizes, c.blocks);
  std::set<std::string> distinct;
  for (const auto& b : r.all_blocks()) distinct.insert(p.compute_hash(b));
  EXPECT_EQ(m.size(), distinct.size());
  auto q = make(c.settings);
  std::vector<size_t> single_sizes;
  for (uint8_t b : c.input) {
    for (const auto& e : q.process_chunk(std::span<const uint8_t>(&b, 1))) {
      single_sizes.push_back(e.second.size());
    }
  }
  EXPECT_EQ(single_sizes, c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Part23, CutTable,
    ::testing::Values(
        // The window end (index 64) cuts: 65 bytes.
        CutCase{"window_end_cuts", {}, shaped(70, {}), {65}, 5},
        // A continuation byte at the window end postpones the cut; the window test is an equality,
        // so without a new maximum the block runs to max_block_size.
        CutCase{"continuation_at_window_end", {}, shaped(200, {{64, 0x80}}), {192}, 8},
        CutCase{"non_continuation_0xC0_at_window_end", {}, shaped(200, {{64, 0xC0}}), {65, 65, 65}, 5},
        // A run of continuation bytes at max_block_size extends the block to the next other byte.
        CutCase{"continuation_run_at_max_block", {},
                shaped(200, {{64, 0x80}, {191, 0x80}, {192, 0xBF}, {193, 0x80}}), {195}, 5},
        // After the window passed, a strictly larger maximum opens a new window (75 + 64 = 139).
        CutCase{"new_maximum_after_postponement", {}, shaped(200, {{64, 0x80}, {75, 0xC0}}), {140}, 60},
        // An equal byte does not move the maximum.
        CutCase{"tie_keeps_earlier_maximum", {}, shaped(200, {{64, 0x80}, {75, 0x7F}}), {192}, 8},
        // The byte at the window end is tested for the cut before it can become a maximum.
        CutCase{"window_end_byte_cut_before_maximum", {}, shaped(70, {{64, 0xF0}}), {65}, 5},
        // Below min_block_size no extremum cut happens; the window passes.
        CutCase{"min_block_blocks_window_cut", {std::nullopt, std::nullopt, 100, std::nullopt},
                std::vector<uint8_t>(1000, 'a'), {192, 192, 192, 192, 192}, 40},
        // min_block_size above max_block_size: step 5 still cuts at max_block_size.
        CutCase{"min_above_max", {std::nullopt, 50, 300, 10}, std::vector<uint8_t>(120, 'b'),
                {50, 50}, 20},
        // max_block_size 1: every byte is a block of its own.
        CutCase{"max_block_one", {64, 1, 1, 64}, {1, 2, 3}, {1, 1, 1}, 0}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(AeChunker, EmptyChunkAndFreshFinalize) {
  auto p = make();
  EXPECT_TRUE(p.process_chunk({}).empty());
  EXPECT_FALSE(p.finalize().has_value());
}

TEST(AeChunker, FinalizeReturnsTailOfAtLeastMinBlock) {
  auto p = make();
  std::vector<uint8_t> tail(70);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i + 1);  // increasing
  EXPECT_TRUE(p.process_chunk(std::span(tail).first(30)).empty());
  EXPECT_TRUE(p.process_chunk(std::span(tail).subspan(30)).empty());
  auto f = p.finalize();
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].second, tail);
  EXPECT_EQ((*f)[0].first, p.compute_hash(tail));
  EXPECT_EQ(p.chunk_counter(), 1u);
}

TEST(AeChunker, SameFingerprintInOneCallReplacedInPlace) {
  // key bits 1: at most two fingerprints; each keeps its first position and the last block.
  Settings s{1, 8, 2, 2};
  std::mt19937_64 rng(11);
  std::vector<uint8_t> data(400);
  for (auto& b : data) b = static_cast<uint8_t>(rng() % 128);
  auto p = make(s);
  auto m = p.process_chunk(data);
  ASSERT_LE(m.size(), 2u);
  auto r = make_reference(s);
  EXPECT_EQ(r.process_chunk(data), m);
  // The kept block is the last block cut with that fingerprint.
  for (const auto& [fp, block] : m) {
    const Block* last = nullptr;
    for (const auto& b : r.all_blocks()) {
      if (fingerprint_text(XXH3_64bits(b.data(), b.size()) & 1) == fp) last = &b;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(block, *last);
  }
}

// ---------------------------------------------------------------------------------------------
// Property: how the input is split into chunks never changes the blocks.

std::vector<uint8_t> random_content(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  switch (rng() % 4) {
    case 0:  // random bytes
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      break;
    case 1:  // text with multi-byte characters
    {
      static const std::vector<std::string> words = {"lorem ", "ipsum ", "\xC3\xA9t\xC3\xA9 ",
                                                     "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n",
                                                     "dolor sit amet, "};
      std::string s;
      while (s.size() < n) s += words[rng() % words.size()];
      std::copy(s.begin(), s.begin() + static_cast<long>(n), v.begin());
      break;
    }
    case 2:  // long runs
      for (size_t i = 0; i < n;) {
        uint8_t b = static_cast<uint8_t>(rng());
        size_t run = 1 + rng() % 300;
        for (size_t k = 0; k < run && i < n; ++k) v[i++] = b;
      }
      break;
    default:  // mostly continuation bytes
      for (auto& b : v) b = static_cast<uint8_t>(rng() % 8 == 0 ? rng() : 0x80 + rng() % 64);
      break;
  }
  return v;
}

TEST(AeChunkerProperty, FingerprintsDoNotDependOnSplitting) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 200; ++round) {
    Settings s;
    if (round % 2) {
      s = {static_cast<uint32_t>(rng() % 65), 1 + rng() % 300, rng() % 200, rng() % 100};
    }
    auto data = random_content(rng, rng() % 5000);

    auto whole = make(s);
    NmerDict want;
    merge_into(want, whole.process_chunk(data));
    auto want_tail = whole.finalize();
    if (want_tail) merge_into(want, *want_tail);

    auto split = make(s);
    auto ref = make_reference(s);
    NmerDict got;
    size_t i = 0;
    for (size_t n : testing::random_split(data.size(), 1 + rng() % 700, rng, true)) {
      auto piece = std::span<const uint8_t>(data).subspan(i, n);
      auto m = split.process_chunk(piece);
      // Call by call, the same map (entries and order) as the plain reference model.
      ASSERT_EQ(m, ref.process_chunk(piece)) << round;
      merge_into(got, m);
      i += n;
    }
    auto tail = split.finalize();
    ASSERT_EQ(tail, ref.finalize());
    if (tail) merge_into(got, *tail);

    EXPECT_EQ(got, want) << round;
    EXPECT_EQ(split.chunk_counter(), whole.chunk_counter());
    EXPECT_EQ(split.total_bytes_read(), data.size());
  }
}

TEST(AeChunkerProperty, CutBlocksListsEveryCutInOrder) {
  // The allocation-free interface: every cut, repeats included, as the reference model cuts them,
  // with integer nmers; the tail comes last.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 50; ++round) {
    Settings s{static_cast<uint32_t>(1 + rng() % 8), std::nullopt, std::nullopt, std::nullopt};
    auto data = random_content(rng, rng() % 6000);
    auto ref = make_reference(s);
    ref.process_chunk(data);
    ref.finalize();

    auto p = make(s);
    BlockList list;
    size_t i = 0;
    for (size_t n : testing::random_split(data.size(), 1 + rng() % 500, rng, true)) {
      p.cut_blocks(std::span<const uint8_t>(data).subspan(i, n), list);
      i += n;
    }
    p.finalize_into(list);
    ASSERT_EQ(list.size(), ref.all_blocks().size()) << round;
    for (size_t k = 0; k < list.size(); ++k) {
      const auto& entry = list.entries()[k];
      const auto bytes = list.bytes_of(entry);
      ASSERT_EQ(Block(bytes.begin(), bytes.end()), ref.all_blocks()[k]) << round;
      EXPECT_EQ(entry.nmer, XXH3_64bits(bytes.data(), bytes.size()) & key_bits_mask(*s.key_bits));
    }
  }
}

TEST(AeChunkerProperty, CutWholeEqualsCuttingThenFinalizing) {
  // Lengths around the block limits, random content, several settings; a processor already fed
  // does the two steps itself.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    Settings s{static_cast<uint32_t>(1 + rng() % 8), std::nullopt, std::nullopt, std::nullopt};
    const size_t sizes[] = {0, 1, 63, 64, 65, 191, 192, 193, 1000 + rng() % 5000};
    auto data = random_content(rng, sizes[round % std::size(sizes)]);
    const bool fed = round % 5 == 4;
    auto first = fed ? random_content(rng, rng() % 300) : std::vector<uint8_t>();

    auto expected_maker = make(s);
    BlockList expected;
    expected_maker.cut_blocks(first, expected);
    expected_maker.cut_blocks(data, expected);
    expected_maker.finalize_into(expected);

    auto p = make(s);
    BlockList got;
    p.cut_blocks(first, got);
    p.cut_whole(data, got);
    ASSERT_EQ(got.size(), expected.size()) << round;
    for (size_t k = 0; k < got.size(); ++k) {
      const auto a = got.bytes_of(got.entries()[k]);
      const auto b = expected.bytes_of(expected.entries()[k]);
      ASSERT_EQ(std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(b.begin(), b.end())) << round;
      ASSERT_EQ(got.entries()[k].nmer, expected.entries()[k].nmer) << round;
    }
    EXPECT_EQ(p.pending_bytes(), 0u);
    EXPECT_EQ(p.chunk_counter(), expected_maker.chunk_counter());
  }
}

TEST(AeChunkerProperty, BlocksConcatenateToTheInput) {
  // With 64 key bits and random content no two blocks share a fingerprint: every cut is
  // reported, and the blocks followed by the pending tail are the input.
  std::mt19937_64 rng(77);
  std::vector<uint8_t> data(100000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto p = make({64, std::nullopt, std::nullopt, std::nullopt});
  std::vector<uint8_t> joined;
  size_t entries = 0, i = 0;
  for (size_t n : testing::random_split(data.size(), 500, rng)) {
    for (const auto& [fp, block] : p.process_chunk(std::span<const uint8_t>(data).subspan(i, n))) {
      joined.insert(joined.end(), block.begin(), block.end());
      ++entries;
      EXPECT_GE(block.size(), 65u);
      EXPECT_LE(block.size(), 192u + 64u);
    }
    i += n;
  }
  EXPECT_EQ(entries, p.chunk_counter());
  EXPECT_EQ(joined.size() + p.pending_bytes(), data.size());
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), data.begin()));
}

}  // namespace
}  // namespace zarvo::processors
