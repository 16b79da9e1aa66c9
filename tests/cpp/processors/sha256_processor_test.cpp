/*
 * Checks Sha256ChunkProcessor's running digest. Each process_chunk reports one entry keyed by the
 * chunk's bytes, holding the digest of all input so far. finalize repeats the last chunk's key
 * with that digest and gives an empty map before any input. With include_chunk_size, reported
 * values carry a 4-byte length prefix that get_hash lacks. The digest also does not depend on how
 * input is split.
 */
#include <gtest/gtest.h>

#include <string>

#include "processors/sha256/sha256_processor.hpp"

using namespace zarvo::processors;
using zarvo::config::ProcessorConfig;

namespace {
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads two hex digits per byte and assumes an even-length string.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// These are the expected running digests after no input, after "ab" and after "abc", as the tests
// below use them.
const Bytes kEmpty = unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const Bytes kAb = unhex("fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
const Bytes kAbc = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}  // namespace

TEST(Sha256Processor, ReportsRunningDigestPerChunkAndAtTheEnd) {
  auto p = Sha256ChunkProcessor::with_config(ProcessorConfig::defaults());
  EXPECT_TRUE(p.finalize().empty());
  EXPECT_EQ(p.get_hash(), kEmpty);

  auto first = p.process_chunk(b("ab"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at(b("ab")), kAb);
  auto second = p.process_chunk(b("c"));
  EXPECT_EQ(second.at(b("c")), kAbc);
  auto tail = p.finalize();
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail.at(b("c")), kAbc);
  EXPECT_EQ(p.get_hash(), kAbc);
  EXPECT_EQ(p.get_hash(), kAbc);  // reading the digest does not disturb the state
}

TEST(Sha256Processor, EmptyChunkIsKeyedByEmptyBytes) {
  auto p = Sha256ChunkProcessor::with_config(ProcessorConfig::defaults());
  p.process_chunk(b("abc"));
  // An empty chunk still yields one entry, keyed by empty Bytes and holding the unchanged digest.
  auto m = p.process_chunk({});
  EXPECT_EQ(m.at(Bytes{}), kAbc);
}

TEST(Sha256Processor, ChunkSizePrefixOnlyInReportedValues) {
  auto config = ProcessorConfig::defaults();
  config.sha256.include_chunk_size = true;
  auto p = Sha256ChunkProcessor::with_config(config);
  p.process_chunk(b("ab"));
  auto m = p.process_chunk(b("cdefg"));
  const Bytes& v = m.at(b("cdefg"));
  ASSERT_EQ(v.size(), 36u);
  // The 5-byte chunk gives the big-endian prefix 00 00 00 05, and 4 + 32 = 36 bytes in total.
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(p.get_hash().size(), 32u);
  EXPECT_EQ(Bytes(v.begin() + 4, v.end()), p.get_hash());
  EXPECT_EQ(p.finalize().at(b("cdefg")).size(), 36u);
}

TEST(Sha256Processor, DigestDoesNotDependOnSplit) {
  std::string text(10000, '\0');
  // The i*31+7 pattern, wrapped to a byte, keeps the input from being uniform.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + 7);
  auto whole = Sha256ChunkProcessor::with_config(ProcessorConfig::defaults());
  whole.absorb(b(text));
  // The step sizes straddle the 64-byte SHA-256 block size, and substr shortens the last piece.
  for (size_t step : {1u, 63u, 64u, 65u, 4096u}) {
    auto split = Sha256ChunkProcessor::with_config(ProcessorConfig::defaults());
    for (size_t i = 0; i < text.size(); i += step) split.absorb(b(std::string_view(text).substr(i, step)));
    EXPECT_EQ(split.get_hash(), whole.get_hash()) << "step " << step;
  }
}
