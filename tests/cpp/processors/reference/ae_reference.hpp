// A plain, byte-at-a-time reference model of the AE chunker (steps 1 to 7), used as
// the oracle for the optimised AeChunkProcessor in tests and fuzz targets. Slow on purpose.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "processors/ae/ae_chunk_processor.hpp"

namespace zarvo::processors::reference {

// Reference chunker: each byte is appended to the pending block, and a cut happens where the
// largest byte seen so far has gone unbeaten for window_size_ positions or the block reaches
// max_block_size_. Cut blocks are keyed by a masked XXH3 fingerprint.
class AeReference {
 public:
  // The 64-bit XXH3 hash of every cut block is ANDed with bitmask_ before it becomes the
  // fingerprint text.
  AeReference(uint64_t key_bits, size_t max_block, size_t min_block, size_t window)
      : bitmask_(key_bits_mask(key_bits)),
        max_block_size_(max_block),
        min_block_size_(min_block),
        window_size_(window) {}

  // Blocks cut while this chunk is read go into the returned map. Bytes after the last cut stay in
  // current_chunk_ for the next call or for finalize.
  FingerprintMap process_chunk(std::span<const uint8_t> chunk) {
    FingerprintMap out;
    for (uint8_t b : chunk) step(b, out);
    return out;
  }

  // A leftover shorter than min_block_size_ gives nullopt and is not cleared, so pending_bytes()
  // still reports it.
  std::optional<FingerprintMap> finalize() {
    if (current_chunk_.empty()) return std::nullopt;
    if (current_chunk_.size() < min_block_size_) return std::nullopt;
    FingerprintMap out;
    cut(out);
    return out;
  }

  // Every block cut so far, in order (not deduplicated).
  const std::vector<Block>& all_blocks() const { return all_blocks_; }
  uint64_t chunk_counter() const { return chunk_counter_; }
  uint64_t total_bytes_read() const { return total_bytes_read_; }
  size_t pending_bytes() const { return current_chunk_.size(); }

 private:
  void step(uint8_t b, FingerprintMap& out) {
    // 1.
    current_chunk_.push_back(b);
    total_bytes_read_ += 1;
    const size_t length = current_chunk_.size();
    if (length == 1) {
      // 2.
      max_value_ = b;
      max_pos_ = 0;
      current_window_pos_ = 0;
    } else {
      // 3.
      current_window_pos_ += 1;
      // Example: with window_size_ 4 and the maximum at position 2, the window candidate is
      // position 6.
      bool candidate = (current_window_pos_ == max_pos_ + window_size_) || length >= max_block_size_;
      // A candidate byte in 0xBF's range 0x80..0xBF returns before the maximum update and before
      // the size cut. At the size limit the block therefore keeps growing until some other byte
      // arrives.
      if (candidate && b >= 0x80 && b <= 0xBF) return;
      // A candidate below min_block_size_ falls through. If the block is at max_block_size_, the
      // size check after step 4 still cuts it.
      if (candidate && length >= min_block_size_) {
        cut(out);
        return;
      }
      // 4.
      if (b > max_value_) {
        // The comparison is strict, so on ties the earliest position of the maximum is kept.
        max_value_ = b;
        max_pos_ = current_window_pos_;
      }
    }
    // 5.
    if (length >= max_block_size_) cut(out);
  }

  // Within one returned map, a repeated fingerprint overwrites the earlier entry's block in place
  // instead of adding a second entry. all_blocks_ still records both.
  void cut(FingerprintMap& out) {
    uint64_t h = XXH3_64bits(current_chunk_.data(), current_chunk_.size()) & bitmask_;
    std::string fp = fingerprint_text(h);
    all_blocks_.push_back(current_chunk_);
    bool replaced = false;
    for (auto& e : out) {
      if (e.first == fp) {
        e.second = current_chunk_;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(fp, current_chunk_);
    current_chunk_.clear();
    chunk_counter_ += 1;
    // Clearing the window state is harmless for the next byte, since the length-1 branch re-seeds
    // it anyway.
    max_value_ = 0;
    max_pos_ = 0;
    current_window_pos_ = 0;
  }

  Block current_chunk_;
  uint64_t total_bytes_read_ = 0;
  uint64_t chunk_counter_ = 0;
  uint64_t bitmask_;
  size_t max_block_size_;
  size_t min_block_size_;
  size_t window_size_;
  size_t max_pos_ = 0;
  size_t current_window_pos_ = 0;
  uint8_t max_value_ = 0;
  std::vector<Block> all_blocks_;
};

}  // namespace zarvo::processors::reference
