// What ae_chunker_fuzz checks for one input, as a function the regression test calls too.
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
// Returns nullptr when every check holds, else what failed.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "processors/ae/ae_chunk_processor.hpp"
#include "reference/ae_reference.hpp"

namespace zarvo::fuzz_checks {

using AeDict = std::map<uint64_t, processors::Block>;

// Adds the map's entries to `d`; returns what is wrong with a fingerprint, or nullptr.
inline const char* ae_merge(AeDict& d, const processors::FingerprintMap& m, uint64_t mask) {
  for (const auto& [fp, block] : m) {
    uint64_t nmer = processors::nmer_from_fingerprint(fp);
    if (processors::fingerprint_text(nmer) != fp) return "fingerprint text not canonical";
    if (nmer != (XXH3_64bits(block.data(), block.size()) & mask)) return "wrong fingerprint";
    d[nmer] = block;
  }
  return nullptr;
}

inline size_t ae_chunker_piece_size(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  uint32_t r = (state >> 16) & 0x7FFF;
  switch (r % 6) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 100 + r % 500;
    default: return 1 + r % 40;
  }
}

inline const char* check_ae_chunker(const uint8_t* data, size_t size) {
  using processors::AeChunkProcessor;
  if (size < 5) return nullptr;
  config::ProcessorConfig config;
  const uint32_t key_bits = data[0] % 65;
  config.chunker.key_bits = key_bits;
  config.chunker.max_block_size = 1 + data[1];
  config.chunker.min_block_size = data[2];
  config.chunker.ae_window = data[3] % 128;
  uint32_t state = data[4];
  std::span<const uint8_t> stream(data + 5, size - 5);
  const uint64_t mask = processors::key_bits_mask(key_bits);

  auto whole = AeChunkProcessor::with_config(config);
  AeDict want;
  if (const char* bad = ae_merge(want, whole.process_chunk(stream), mask)) return bad;
  auto whole_tail = whole.finalize();
  if (whole_tail) {
    if (const char* bad = ae_merge(want, *whole_tail, mask)) return bad;
  }

  auto split = AeChunkProcessor::with_config(config);
  processors::reference::AeReference ref(key_bits, *config.chunker.max_block_size,
                                         *config.chunker.min_block_size, *config.chunker.ae_window);
  AeDict got;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t n = std::min(ae_chunker_piece_size(state), stream.size() - pos);
    auto piece = stream.subspan(pos, n);
    pos += n;
    auto m = split.process_chunk(piece);
    if (m != ref.process_chunk(piece)) return "call differs from the reference";
    if (const char* bad = ae_merge(got, m, mask)) return bad;
  }
  auto tail = split.finalize();
  if (tail != ref.finalize()) return "tail differs from the reference";
  if (tail) {
    if (const char* bad = ae_merge(got, *tail, mask)) return bad;
  }
  if (tail.has_value() != whole_tail.has_value()) return "tail presence depends on splitting";

  if (got != want) return "fingerprints depend on splitting";
  if (split.chunk_counter() != whole.chunk_counter()) return "cut count depends on splitting";
  if (split.total_bytes_read() != stream.size()) return "byte count wrong";
  return nullptr;
}

}  // namespace zarvo::fuzz_checks
