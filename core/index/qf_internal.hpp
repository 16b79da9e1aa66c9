// Internals shared by the filter core's source files (qf_layout, qf_insert, qf_iterate, qf_alloc,
// qf_file): fatal diagnostics, block and bit access, the metadata lock and the run arithmetic
// that both insertion and lookup need. Not part of the filter's interface.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "index/qf.hpp"

namespace zarvo::index::detail {

// Prints `text` (with a line break) to standard error and throws it as QfError.
[[noreturn]] void fail(const std::string& text);

// perror style: fail("<what>: <system error text>").
[[noreturn]] void fail_errno(const std::string& what, int err);

inline uint64_t low_mask(uint64_t bits) { return bits >= 64 ? ~0ULL : ((1ULL << bits) - 1); }

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// --- blocks: offset byte, occupieds word, runends word, then 64 slots ----------------------------

inline uint64_t block_bytes(const QF* qf) { return QF_BLOCK_HEADER_BYTES + 8 * qf->metadata->bits_per_slot; }

// Fails on a block index past the table; every block access goes through here, so a corrupt table
// can never reach outside the buffer.
void fail_block_index(const QF* qf, uint64_t b);

inline uint8_t* block_ptr(const QF* qf, uint64_t b) {
  if (b >= qf->metadata->nblocks) fail_block_index(qf, b);
  return reinterpret_cast<uint8_t*>(qf->blocks) + b * block_bytes(qf);
}

inline uint64_t occupieds(const QF* qf, uint64_t b) { return load64(block_ptr(qf, b) + 1); }
inline uint64_t runends(const QF* qf, uint64_t b) { return load64(block_ptr(qf, b) + 9); }
inline void set_occupieds(const QF* qf, uint64_t b, uint64_t w) { store64(block_ptr(qf, b) + 1, w); }
inline void set_runends(const QF* qf, uint64_t b, uint64_t w) { store64(block_ptr(qf, b) + 9, w); }

inline bool runend_bit(const QF* qf, uint64_t i) { return (runends(qf, i / 64) >> (i % 64)) & 1; }
inline bool occupied_bit(const QF* qf, uint64_t i) { return (occupieds(qf, i / 64) >> (i % 64)) & 1; }

inline void set_runend(const QF* qf, uint64_t i, bool on) {
  uint64_t w = runends(qf, i / 64);
  uint64_t bit = 1ULL << (i % 64);
  set_runends(qf, i / 64, on ? (w | bit) : (w & ~bit));
}
inline void set_occupied(const QF* qf, uint64_t i) {
  set_occupieds(qf, i / 64, occupieds(qf, i / 64) | (1ULL << (i % 64)));
}

// --- slots: bits_per_slot bits each, packed little-endian within a block's slot area -------------

// Fails on a slot index past the table (`who` names the accessor, `code` its diagnostic code).
void fail_slot_index(const QF* qf, const char* who, int code, uint64_t index);

inline uint64_t slot_at(const QF* qf, uint64_t index) {
  const auto* md = qf->metadata;
  if (index >= md->xnslots) fail_slot_index(qf, "get_slot", 105, index);
  const uint64_t bps = md->bits_per_slot;
  const uint8_t* area = block_ptr(qf, index / 64) + QF_BLOCK_HEADER_BYTES;
  const uint64_t bit = (index % 64) * bps;
  const uint64_t byte = bit / 8;
  const unsigned sh = static_cast<unsigned>(bit % 8);
  uint64_t w = load64(area + byte) >> sh;
  if (sh + bps > 64) w |= static_cast<uint64_t>(area[byte + 8]) << (64 - sh);
  return w & low_mask(bps);
}

inline void put_slot(const QF* qf, uint64_t index, uint64_t value) {
  const auto* md = qf->metadata;
  if (index >= md->xnslots) fail_slot_index(qf, "set_slot", 106, index);
  const uint64_t bps = md->bits_per_slot;
  const uint64_t mask = low_mask(bps);
  value &= mask;
  uint8_t* area = block_ptr(qf, index / 64) + QF_BLOCK_HEADER_BYTES;
  const uint64_t bit = (index % 64) * bps;
  const uint64_t byte = bit / 8;
  const unsigned sh = static_cast<unsigned>(bit % 8);
  uint64_t w = load64(area + byte);
  w = (w & ~(mask << sh)) | (value << sh);
  store64(area + byte, w);
  if (sh + bps > 64) {
    // The slot's top bits spill into a ninth byte.
    const unsigned nhi = static_cast<unsigned>(sh + bps - 64);
    const uint8_t m = static_cast<uint8_t>((1u << nhi) - 1);
    area[byte + 8] = static_cast<uint8_t>((area[byte + 8] & ~m) | ((value >> (64 - sh)) & m));
  }
}

// --- bit helpers ---------------------------------------------------------------------------------

// Set bits of `w` at positions 0..p.
inline uint64_t bitrank(uint64_t w, uint64_t p) { return std::popcount(w & low_mask(p + 1)); }
// Position of the k-th (from 0) set bit of `w`; 64 when there are not that many.
inline uint64_t bitselect(uint64_t w, uint64_t k) {
  for (uint64_t j = 0; j < k && w != 0; ++j) w &= w - 1;
  return w == 0 ? 64 : static_cast<uint64_t>(std::countr_zero(w));
}
// `w` without its bits below position `ignore`.
inline uint64_t bits_from(uint64_t w, uint64_t ignore) { return ignore >= 64 ? 0 : (w & ~low_mask(ignore)); }

// --- run arithmetic ------------------------------------------------------------------------------

// Run end of quotient q given the (true) offset of q's block.
uint64_t run_end_with_offset(const QF* qf, uint64_t q, uint64_t off);

// A lower bound of how many slots separate slot s from the next empty one; 0 exactly when s is
// empty.
inline uint64_t offset_lower_bound(const QF* qf, uint64_t s) {
  const uint64_t b = s / 64, p = s % 64;
  const uint64_t boff = block_ptr(qf, b)[0];
  const uint64_t occ = bitrank(occupieds(qf, b), p);
  if (boff <= p) {
    // runends of positions boff..p-1
    uint64_t re = runends(qf, b) & low_mask(p) & ~low_mask(boff);
    uint64_t n = std::popcount(re);
    return occ > n ? occ - n : 0;
  }
  return boff - p + occ;
}

inline bool is_empty(const QF* qf, uint64_t s) { return offset_lower_bound(qf, s) == 0; }
inline bool might_be_empty(const QF* qf, uint64_t s) { return !occupied_bit(qf, s) && !runend_bit(qf, s); }

// --- the element counters of the metadata record, always changed under the metadata lock ---------

class MetaLock {
 public:
  explicit MetaLock(const QF* qf) : qf_(qf) {
    std::atomic_ref<int> lock(qf_->runtimedata->metadata_lock);
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
      while (lock.load(std::memory_order_relaxed) != 0) {
      }
    }
  }
  ~MetaLock() { std::atomic_ref<int>(qf_->runtimedata->metadata_lock).store(0, std::memory_order_release); }
  MetaLock(const MetaLock&) = delete;
  MetaLock& operator=(const MetaLock&) = delete;

 private:
  const QF* qf_;
};

inline void add_counters(QF* qf, uint64_t distinct, uint64_t occupied, uint64_t elts) {
  MetaLock guard(qf);
  qf->metadata->ndistinct_elts += distinct;
  qf->metadata->noccupied_slots += occupied;
  qf->metadata->nelts += elts;
}

}  // namespace zarvo::index::detail
