// libFuzzer target: the AE chunker, split versus unsplit.
//
// Input layout: byte 0 key bits (0 to 64), byte 1 max_block_size (1 to 256), byte 2
// min_block_size (0 to 255), byte 3 window (0 to 127), byte 4 seeds the piece sizes; the rest is
// the stream. Checks:
//   - the stream fed whole and fed in pieces gives the same nmer -> block dictionary (built as
//     process_ae does, a later entry replacing an earlier one), the same number of cuts and the
//     same tail;
//   - every call on the split stream returns exactly the map of the literal, byte-at-a-time
//     plain reference model (tests/cpp/processors/reference/ae_reference.hpp);
//   - every fingerprint is the masked XXH3 of its block, in canonical lowercase hex.
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>

#include "processors/ae/ae_chunk_processor.hpp"
#include "reference/ae_reference.hpp"

using namespace zarvo::processors;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ae_chunker_fuzz: %s\n", what);
  std::abort();
}

using Dict = std::map<uint64_t, Block>;

void merge(Dict& d, const FingerprintMap& m, uint64_t mask) {
  for (const auto& [fp, block] : m) {
    uint64_t nmer = nmer_from_fingerprint(fp);
    if (fingerprint_text(nmer) != fp) fail("fingerprint text not canonical");
    if (nmer != (XXH3_64bits(block.data(), block.size()) & mask)) fail("wrong fingerprint");
    d[nmer] = block;
  }
}

size_t next_size(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  uint32_t r = (state >> 16) & 0x7FFF;
  switch (r % 6) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 100 + r % 500;
    default: return 1 + r % 40;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  zarvo::config::ProcessorConfig config;
  const uint32_t key_bits = data[0] % 65;
  config.chunker.key_bits = key_bits;
  config.chunker.max_block_size = 1 + data[1];
  config.chunker.min_block_size = data[2];
  config.chunker.ae_window = data[3] % 128;
  uint32_t state = data[4];
  std::span<const uint8_t> stream(data + 5, size - 5);
  const uint64_t mask = key_bits_mask(key_bits);

  auto whole = AeChunkProcessor::with_config(config);
  Dict want;
  merge(want, whole.process_chunk(stream), mask);
  auto whole_tail = whole.finalize();
  if (whole_tail) merge(want, *whole_tail, mask);

  auto split = AeChunkProcessor::with_config(config);
  reference::AeReference ref(key_bits, *config.chunker.max_block_size,
                             *config.chunker.min_block_size, *config.chunker.ae_window);
  Dict got;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t n = std::min(next_size(state), stream.size() - pos);
    auto piece = stream.subspan(pos, n);
    pos += n;
    auto m = split.process_chunk(piece);
    if (m != ref.process_chunk(piece)) fail("call differs from the reference");
    merge(got, m, mask);
  }
  auto tail = split.finalize();
  if (tail != ref.finalize()) fail("tail differs from the reference");
  if (tail) merge(got, *tail, mask);
  if ((tail.has_value()) != (whole_tail.has_value())) fail("tail presence depends on splitting");

  if (got != want) fail("fingerprints depend on splitting");
  if (split.chunk_counter() != whole.chunk_counter()) fail("cut count depends on splitting");
  if (split.total_bytes_read() != stream.size()) fail("byte count wrong");
  return 0;
}
