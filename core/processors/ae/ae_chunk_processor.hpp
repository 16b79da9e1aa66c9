// AeChunkProcessor: the AE (Asymmetric Extremum) content-defined chunker.
//
// Cuts a byte stream into blocks whose boundaries depend only on the content: a block ends
// `window_size` bytes after its largest byte (ties keep the earlier position), or once it holds
// `max_block_size` bytes, never before it holds `min_block_size` bytes, and never on a UTF-8
// continuation byte (0x80 to 0xBF: the cut moves to the next byte outside that range). Blocks span
// input chunks: how the stream is split never changes them. Each block is fingerprinted with
// XXH3-64 (seed 0) masked to the configured key bits, written as lowercase hexadecimal without
// leading zeros ("0" for zero).
//
//   auto ae = AeChunkProcessor::with_config(config);
//   for (auto chunk : chunks)
//     for (auto& [fingerprint, block] : ae.process_chunk(chunk)) use(fingerprint, block);
//   if (auto tail = ae.finalize()) for (auto& [fingerprint, block] : *tail) use(fingerprint, block);
//
// Hot paths use cut_blocks() / finalize_into() instead: every cut in order, as integer nmers, with
// the blocks stored back to back in one reusable BlockList (no allocation per block).
//
// Implementation: the per-byte work is a compare-and-branch scan (16 bytes at a time with SSE2)
// for the next larger byte up to the next position where a cut may happen; the block is copied
// once when it is cut (or once per input chunk for a block that spans chunks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/processor_config.hpp"
#include "config/settings.hpp"

namespace zarvo::processors {

using Block = std::vector<uint8_t>;

// Fingerprint text -> block bytes. Callers must not depend on the order of this map; here the
// entries come in the order their fingerprints were first cut (stream order), and a block cut
// later in the same call with an equal fingerprint replaces the earlier block in place. Keys are
// unique.
using FingerprintMap = std::vector<std::pair<std::string, Block>>;

// Blocks in cut order, stored back to back, each with its nmer (the masked hash). Repeated nmers
// are all kept; whoever consumes the list applies them in order (later replaces earlier).
//
// A list gives its storage, when it goes, to the next list that the same thread fills: a stream
// fills a few lists of up to a batch's size, so its successor starts with room instead of growing
// (and the allocator does not hand the memory back to the system and fault it in again).
class BlockList {
 public:
  struct Entry {
    uint64_t nmer;
    size_t offset;
    size_t size;
  };

  BlockList() = default;
  BlockList(const BlockList&) = default;
  BlockList& operator=(const BlockList&) = default;
  BlockList(BlockList&&) noexcept = default;
  BlockList& operator=(BlockList&&) noexcept = default;
  ~BlockList();

  void add(uint64_t nmer, std::span<const uint8_t> block) {
    if (entries_.capacity() == 0) adopt_spare_storage();
    entries_.push_back(Entry{nmer, bytes_.size(), block.size()});
    bytes_.insert(bytes_.end(), block.begin(), block.end());
  }
  void clear() {
    bytes_.clear();
    entries_.clear();
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::span<const uint8_t> bytes_of(const Entry& e) const { return {bytes_.data() + e.offset, e.size}; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  void adopt_spare_storage();

  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
};

// One entry per nmer: the first position of an nmer holds the last block cut with it.
FingerprintMap to_fingerprint_map(const BlockList& blocks);

// Lowercase hexadecimal without leading zeros and without prefix; "0" for zero.
std::string fingerprint_text(uint64_t value);

// The nmer of a fingerprint text: the text read as a base-16 unsigned 64-bit integer, 0 when it
// does not parse (empty, a character other than a hex digit after an optional leading "+", or
// more than 64 bits).
uint64_t nmer_from_fingerprint(std::string_view text);

// The key-bits mask: all 64 bits for k = 64, else 2^(k mod 64) - 1 (k = 0 gives 0).
uint64_t key_bits_mask(uint64_t key_bits);

class AeChunkProcessor {
 public:
  // key_bits, max_block_size, min_block_size and ae_window from the settings; avg_block_size,
  // min_object_length, no_skip_whitespace and chunker_type are not read.
  static AeChunkProcessor with_config(const config::ChunkerSettings& settings);
  static AeChunkProcessor with_config(const config::ProcessorConfig& config);  // resolved first

  // Consumes `chunk`; returns every block cut while doing so (empty when none). Never fails,
  // never suspends.
  FingerprintMap process_chunk(std::span<const uint8_t> chunk);
  // The same cuts appended to `out` in cut order, repeats included.
  void cut_blocks(std::span<const uint8_t> chunk, BlockList& out);

  // Ends the stream: the tail block as a one-entry map when it holds at least min_block_size
  // bytes; nothing when it is empty or shorter (that tail is dropped). Consumes the current block.
  std::optional<FingerprintMap> finalize();
  // The same tail appended to `out`; false when there is none.
  bool finalize_into(BlockList& out);

  // The rest of the stream at once: cut_blocks(all) then finalize_into(out), without setting the
  // tail aside in between.
  void cut_whole(std::span<const uint8_t> all, BlockList& out);

  // Back to the state of a new chunker with the same settings (keeping its buffer's capacity).
  void restart();

  // XXH3-64 (seed 0) of `block`, AND bitmask, as fingerprint text.
  std::string compute_hash(std::span<const uint8_t> block) const;
  // The same value as an integer (the nmer).
  uint64_t masked_hash(std::span<const uint8_t> block) const;

  // Observers.
  uint64_t bitmask() const { return bitmask_; }
  uint64_t max_block_size() const { return max_block_size_; }
  uint64_t min_block_size() const { return min_block_size_; }
  uint64_t window_size() const { return window_size_; }
  uint64_t total_bytes_read() const { return total_bytes_read_; }
  uint64_t chunk_counter() const { return chunk_counter_; }
  // Length of the block being built.
  size_t pending_bytes() const { return block_len_; }

 private:
  explicit AeChunkProcessor(const config::ChunkerSettings& settings);

  // Cuts the block made of carry_ and data[begin, end); resets the block state.
  void cut(const uint8_t* begin, const uint8_t* end, BlockList& out);
  // The block state of an empty block.
  void start_block();
  // cut_blocks without keeping what follows the last cut: returns where that tail begins.
  const uint8_t* cut_all_but_tail(std::span<const uint8_t> chunk, BlockList& out);
  // Ends the stream's last block, made of carry_ and data[begin, end): cut when it holds at least
  // min_block_size bytes (true), dropped otherwise.
  bool end_block(const uint8_t* begin, const uint8_t* end, BlockList& out);

  // The part of the current block that came from earlier input chunks (its capacity is reused).
  Block carry_;
  uint64_t total_bytes_read_ = 0;
  uint64_t chunk_counter_ = 0;
  uint64_t bitmask_;
  size_t max_block_size_;
  size_t min_block_size_;
  size_t window_size_;
  // Block state: length of the current block (current_window_pos = block_len_ - 1), position and
  // value of its maximum byte.
  size_t block_len_ = 0;
  size_t max_pos_ = 0;
  uint8_t max_value_ = 0;
};

}  // namespace zarvo::processors
