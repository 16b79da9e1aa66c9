#include "processors/ae/ae_chunk_processor.hpp"

#include <xxhash.h>

#include <algorithm>
#include <limits>

#include "util/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo::processors {
namespace {

inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

inline size_t saturating_add(size_t a, size_t b) {
  size_t r = a + b;
  return r < a ? std::numeric_limits<size_t>::max() : r;
}

// First byte in [p, end) that is strictly greater than `limit`, or `end`. The bytes of [first,
// last), which holds [p, end), may all be read: a run shorter than a vector is then tested with one
// load that reaches past it instead of byte by byte.
inline const uint8_t* find_greater(const uint8_t* p, const uint8_t* end, uint8_t limit,
                                   const uint8_t* first, const uint8_t* last) {
#if defined(__SSE2__)
  if (limit == 0xFF) return end;
  const __m128i bound = _mm_set1_epi8(static_cast<char>(limit));
  // Bit i set when byte i of the vector at q is greater than the limit.
  const auto greater = [&](const uint8_t* q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // max(v, bound) == bound exactly for the bytes <= limit.
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, bound), bound))) &
           0xFFFFu;
  };
  while (end - p >= 16) {
    if (const unsigned hits = greater(p)) return p + __builtin_ctz(hits);
    p += 16;
  }
  if (p == end) return end;
  const unsigned run = static_cast<unsigned>(end - p);
  if (last - p >= 16) {
    const unsigned hits = greater(p) & ((1u << run) - 1);
    return hits != 0 ? p + __builtin_ctz(hits) : end;
  }
  if (end - first >= 16) {
    // The vector that ends where the run ends; its first 16 - run bytes precede the run.
    const unsigned hits = greater(end - 16) >> (16 - run);
    return hits != 0 ? p + __builtin_ctz(hits) : end;
  }
#endif
  while (p != end && *p <= limit) ++p;
  return p;
}

// Storage of a list that went, kept for the thread's next list: a stream's batches are at most a
// few MiB, a larger list's storage goes back to the allocator.
constexpr size_t kSpareBytesLimit = size_t{1} << 20;

struct SpareStorage {
  std::vector<uint8_t> bytes;
  std::vector<BlockList::Entry> entries;
};

SpareStorage& spare_storage() {
  thread_local SpareStorage spare;
  return spare;
}

}  // namespace

BlockList::~BlockList() {
  if (entries_.capacity() == 0 || bytes_.capacity() > kSpareBytesLimit) return;
  SpareStorage& spare = spare_storage();
  if (spare.entries.capacity() >= entries_.capacity()) return;
  bytes_.clear();
  entries_.clear();
  spare.bytes.swap(bytes_);
  spare.entries.swap(entries_);
}

void BlockList::adopt_spare_storage() {
  SpareStorage& spare = spare_storage();
  if (spare.entries.capacity() == 0 || !bytes_.empty()) return;
  bytes_.swap(spare.bytes);
  entries_.swap(spare.entries);
}

std::string fingerprint_text(uint64_t value) { return util::to_hex(value); }

uint64_t nmer_from_fingerprint(std::string_view text) {
  // Base-16 digits (either case) after an optional '+'; leading zeros are allowed.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return 0;
    }
    if (value > (~uint64_t{0} >> 4)) return 0;  // would overflow 64 bits
    value = (value << 4) | d;
  }
  return value;
}

uint64_t key_bits_mask(uint64_t key_bits) {
  if (key_bits == 64) return ~uint64_t{0};
  return (uint64_t{1} << (key_bits % 64)) - 1;
}

AeChunkProcessor::AeChunkProcessor(const config::ChunkerSettings& settings)
    : bitmask_(key_bits_mask(settings.key_bits)),
      max_block_size_(static_cast<size_t>(settings.max_block_size)),
      min_block_size_(static_cast<size_t>(settings.min_block_size)),
      window_size_(static_cast<size_t>(settings.ae_window)) {}

AeChunkProcessor AeChunkProcessor::with_config(const config::ChunkerSettings& settings) {
  return AeChunkProcessor(settings);
}

AeChunkProcessor AeChunkProcessor::with_config(const config::ProcessorConfig& config) {
  return with_config(config::resolve(config.chunker));
}

uint64_t AeChunkProcessor::masked_hash(std::span<const uint8_t> block) const {
  return XXH3_64bits(block.data(), block.size()) & bitmask_;
}

std::string AeChunkProcessor::compute_hash(std::span<const uint8_t> block) const {
  return fingerprint_text(masked_hash(block));
}

void AeChunkProcessor::cut(const uint8_t* begin, const uint8_t* end, BlockList& out) {
  if (carry_.empty()) {
    const std::span<const uint8_t> block(begin, static_cast<size_t>(end - begin));
    out.add(masked_hash(block), block);
  } else {
    carry_.insert(carry_.end(), begin, end);
    out.add(masked_hash(carry_), carry_);
    carry_.clear();
  }
  ++chunk_counter_;
  start_block();
}

void AeChunkProcessor::restart() {
  carry_.clear();
  total_bytes_read_ = 0;
  chunk_counter_ = 0;
  start_block();
}

void AeChunkProcessor::start_block() {
  block_len_ = 0;
  max_pos_ = 0;
  max_value_ = 0;
}

FingerprintMap to_fingerprint_map(const BlockList& blocks) {
  // Equal nmers are rare: sort (nmer, position) once instead of looking each cut up. A run of
  // equal nmers is in position order; its first position takes the run's last block.
  const auto& entries = blocks.entries();
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].nmer, static_cast<uint32_t>(i));
  std::sort(order.begin(), order.end());
  std::vector<uint32_t> source(entries.size());  // which block each kept position takes
  std::vector<bool> kept(entries.size(), false);
  for (size_t i = 0; i < order.size();) {
    size_t last = i;
    while (last + 1 < order.size() && order[last + 1].first == order[i].first) ++last;
    kept[order[i].second] = true;
    source[order[i].second] = order[last].second;
    i = last + 1;
  }
  FingerprintMap out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!kept[i]) continue;
    const auto bytes = blocks.bytes_of(entries[source[i]]);
    out.emplace_back(fingerprint_text(entries[i].nmer), Block(bytes.begin(), bytes.end()));
  }
  return out;
}

FingerprintMap AeChunkProcessor::process_chunk(std::span<const uint8_t> chunk) {
  BlockList blocks;
  cut_blocks(chunk, blocks);
  return to_fingerprint_map(blocks);
}

void AeChunkProcessor::cut_blocks(std::span<const uint8_t> chunk, BlockList& out) {
  if (chunk.empty()) return;
  const uint8_t* const tail = cut_all_but_tail(chunk, out);
  const uint8_t* const end = chunk.data() + chunk.size();
  if (tail < end) carry_.insert(carry_.end(), tail, end);
}

void AeChunkProcessor::cut_whole(std::span<const uint8_t> all, BlockList& out) {
  const uint8_t* const tail = cut_all_but_tail(all, out);
  end_block(tail, all.data() + all.size(), out);
}

const uint8_t* AeChunkProcessor::cut_all_but_tail(std::span<const uint8_t> chunk, BlockList& out) {
  const uint8_t* const data = chunk.data();
  const uint8_t* const end = data + chunk.size();
  const uint8_t* p = data;            // next byte to consume
  const uint8_t* block_begin = data;  // first byte of the current block within this chunk
  // Index from which every byte is a candidate (the block length reaches max_block_size).
  const size_t full_index = max_block_size_ == 0 ? 0 : max_block_size_ - 1;
  // The block state lives in registers while the chunk is scanned.
  size_t len = block_len_;
  size_t max_pos = max_pos_;
  uint8_t max_value = max_value_;
  const auto cut_here = [&] {
    cut(block_begin, p, out);
    block_begin = p;
    len = 0;
    max_pos = 0;
    max_value = 0;
  };

  while (p < end) {
    if (len == 0) {
      // The block's first byte is its first maximum.
      max_value = *p++;
      max_pos = 0;
      len = 1;
      if (len >= max_block_size_) cut_here();
      continue;
    }

    // The next byte has index j = len. The next candidate index is the window end (if it lies
    // ahead) or the first index at which the block is full, whichever comes first; the bytes
    // before it can only become a new maximum.
    const size_t j = len;
    size_t candidate = std::max(full_index, j);
    const size_t window_end = saturating_add(max_pos, window_size_);
    if (window_end >= j && window_end < candidate) candidate = window_end;

    const size_t run = std::min(candidate - j, static_cast<size_t>(end - p));
    const uint8_t* const run_end = p + run;
    const uint8_t* const q = find_greater(p, run_end, max_value, data, end);
    if (q != run_end) {
      // A strictly larger byte: the new maximum (not a candidate, so no cut).
      max_value = *q;
      max_pos = j + static_cast<size_t>(q - p);
      len = max_pos + 1;
      p = q + 1;
      continue;
    }
    len += run;
    p = run_end;
    if (p == end) break;

    // The byte at index `candidate`.
    const uint8_t b = *p++;
    ++len;
    if (is_continuation(b)) continue;  // no cut, no maximum update
    if (len >= min_block_size_) {
      cut_here();
      continue;
    }
    if (b > max_value) {
      max_value = b;
      max_pos = len - 1;
    }
    if (len >= max_block_size_) cut_here();
  }

  block_len_ = len;
  max_pos_ = max_pos;
  max_value_ = max_value;
  total_bytes_read_ += chunk.size();
  return block_begin;
}

std::optional<FingerprintMap> AeChunkProcessor::finalize() {
  BlockList tail;
  if (!finalize_into(tail)) return std::nullopt;
  return to_fingerprint_map(tail);
}

bool AeChunkProcessor::finalize_into(BlockList& out) { return end_block(nullptr, nullptr, out); }

bool AeChunkProcessor::end_block(const uint8_t* begin, const uint8_t* end, BlockList& out) {
  if (block_len_ == 0) return false;
  if (block_len_ < min_block_size_) {
    carry_ = Block();
    start_block();
    return false;
  }
  cut(begin, end, out);
  return true;
}

}  // namespace zarvo::processors
