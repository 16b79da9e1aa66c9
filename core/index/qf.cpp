// Counting quotient filter: layout, slot access, run bookkeeping, locks, insertion, counting,
// iteration, growth and release. See qf.hpp for the contract.
#include "index/qf.hpp"

#include "util/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "index/qf_file.hpp"

namespace zarvo::index {

namespace detail {

// Sends index diagnostics to the shared output helper, tagged with the index origin. The text is
// passed on unchanged, so each caller in this file ends its message with its own line break.
void print_err(const std::string& text) { zarvo::util::print_err_raw(text, zarvo::util::Origin::index); }

}  // namespace detail

namespace {

using detail::print_err;

// Prints `text` (with a line break) and throws it.
[[noreturn]] void fail(const std::string& text) {
  // The printed copy gets a line break, but the thrown QfError carries only the bare text, so code
  // that catches it can put the message inside its own error texts.
  print_err(text + "\n");
  throw QfError(text);
}

// perror style: "<what>: <system error text>".
[[noreturn]] void fail_errno(const std::string& what, int err) {
  // The error number is passed in as a value. A caller can then give a fixed code such as ENOMEM,
  // or an errno it saved before a call that might overwrite it.
  fail(fmt::format("{}: {}", what, std::strerror(err)));
}

// Shifting a 64-bit value by 64 is undefined, so widths of 64 and more are handled separately. For
// example, low_mask(5) is 0x1F and low_mask(64) has all bits set.
inline uint64_t low_mask(uint64_t bits) { return bits >= 64 ? ~0ULL : ((1ULL << bits) - 1); }

// Uses memcpy because block headers and slot windows begin at any byte offset. The value is read
// in the machine's native byte order.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A block is its header followed by 64 slots of bits_per_slot bits each, which is 8·bits_per_slot
// bytes. With 10-bit slots the slot area is 80 bytes.
inline uint64_t block_bytes(const QF* qf) {
  return QF_BLOCK_HEADER_BYTES + 8 * qf->metadata->bits_per_slot;
}

// Every block access goes through here, so a corrupt table can never reach outside the buffer.
inline uint8_t* block_ptr(const QF* qf, uint64_t b) {
  if (b >= qf->metadata->nblocks) {
    fail(fmt::format("ERROR: block index {} exceeds nblocks {}", b, qf->metadata->nblocks));
  }
  return reinterpret_cast<uint8_t*>(qf->blocks) + b * block_bytes(qf);
}

// Header layout as these accessors read it: byte 0 holds the block's stored offset, bytes 1–8 the
// occupieds word and bytes 9–16 the runends word. Bit i of a word belongs to slot 64·b + i.
inline uint64_t occupieds(const QF* qf, uint64_t b) { return load64(block_ptr(qf, b) + 1); }
inline uint64_t runends(const QF* qf, uint64_t b) { return load64(block_ptr(qf, b) + 9); }
inline void set_occupieds(const QF* qf, uint64_t b, uint64_t w) { store64(block_ptr(qf, b) + 1, w); }
inline void set_runends(const QF* qf, uint64_t b, uint64_t w) { store64(block_ptr(qf, b) + 9, w); }

// Read-modify-write on the runends word of slot i's block, so the other 63 bits in that word are
// kept.
inline void set_runend(const QF* qf, uint64_t i, bool on) {
  uint64_t w = runends(qf, i / 64);
  uint64_t bit = 1ULL << (i % 64);
  set_runends(qf, i / 64, on ? (w | bit) : (w & ~bit));
}
inline void set_occupied(const QF* qf, uint64_t i) {
  set_occupieds(qf, i / 64, occupieds(qf, i / 64) | (1ULL << (i % 64)));
}

// --- bit helpers ---
inline uint64_t bitrank(uint64_t w, uint64_t p) { return std::popcount(w & low_mask(p + 1)); }
// Gives the position of the k-th set bit, counting from 0, or 64 when w has k or fewer set bits.
// It clears the lowest set bit k times. Example: w = 0b10110 and k = 1 leave 0b10100, so the
// result is 2.
inline uint64_t bitselect(uint64_t w, uint64_t k) {
  for (uint64_t j = 0; j < k && w != 0; ++j) w &= w - 1;
  return w == 0 ? 64 : static_cast<uint64_t>(std::countr_zero(w));
}
// Clears the bits below `ignore` and keeps the rest. For example, w = 0xFF with ignore = 4 gives
// 0xF0. An ignore of 64 or more gives 0.
inline uint64_t bits_from(uint64_t w, uint64_t ignore) {
  return ignore >= 64 ? 0 : (w & ~low_mask(ignore));
}

// --- metadata counters, always under the metadata lock ---
struct MetaLock {
  const QF* qf;
  // A test-and-test-and-set spin lock. A failed exchange waits with plain loads until the word
  // reads 0, and only then tries the exchange again.
  explicit MetaLock(const QF* q) : qf(q) {
    std::atomic_ref<int> lock(qf->runtimedata->metadata_lock);
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
      while (lock.load(std::memory_order_relaxed) != 0) {
      }
    }
  }
  // The release store makes this thread's counter updates visible to the next thread whose
  // acquiring exchange takes the lock.
  ~MetaLock() {
    std::atomic_ref<int>(qf->runtimedata->metadata_lock).store(0, std::memory_order_release);
  }
};

// All three counters change under one hold of the metadata lock. Callers pass the amounts to add;
// none of them subtracts.
void add_counters(QF* qf, uint64_t distinct, uint64_t occupied, uint64_t elts) {
  MetaLock guard(qf);
  qf->metadata->ndistinct_elts += distinct;
  qf->metadata->noccupied_slots += occupied;
  qf->metadata->nelts += elts;
}

// --- region locks ---
struct RegionLocks {
  // Holds up to three region-lock indices. The destructor releases them in reverse order of
  // taking, so every early return from an insertion unlocks what it took.
  const QF* qf = nullptr;
  std::array<uint64_t, 3> taken{};
  int n = 0;
  ~RegionLocks() { release(); }
  void release() {
    while (n > 0) qf_unlock(qf, taken[--n]);
  }
  // An index is recorded only when the lock was actually taken, so release() never unlocks a lock
  // that this object does not hold.
  bool take(uint64_t index, bool wait) {
    if (!qf_lock(qf, index, wait)) return false;
    taken[n++] = index;
    return true;
  }
};

// small: L, and L + 1 near the region's end; large: L - 1 near its start, L, L + 1.
bool lock_region(const QF* qf, uint64_t bucket, bool small, uint8_t flags, RegionLocks& locks) {
  locks.qf = qf;
  // Without QF_FLAG_WAIT_FOR_LOCK each lock is tried once. A busy lock then makes the whole region
  // attempt fail.
  const bool wait = (flags & QF_FLAG_WAIT_FOR_LOCK) != 0;
  // Lock L covers QF_SLOTS_PER_LOCK consecutive slots, and o is the bucket's position inside that
  // span.
  const uint64_t L = bucket / QF_SLOTS_PER_LOCK;
  const uint64_t o = bucket % QF_SLOTS_PER_LOCK;
  bool ok = true;
  if (small) {
    ok = locks.take(L, wait);
    // Near the end of its span, a shift caused by a single insert can run into the next span, so
    // that span's lock is taken as well.
    if (ok && o >= QF_SLOTS_PER_LOCK - QF_LOCK_BOUNDARY) ok = locks.take(L + 1, wait);
  } else {
    // The bucket >= QF_SLOTS_PER_LOCK test keeps L - 1 from wrapping below 0 in the first span.
    if (bucket >= QF_SLOTS_PER_LOCK && o <= QF_LOCK_BOUNDARY) ok = locks.take(L - 1, wait);
    if (ok) ok = locks.take(L, wait);
    if (ok) ok = locks.take(L + 1, wait);
  }
  // After a partial failure every lock taken so far is released, so a false result never leaves
  // any lock held.
  if (!ok) locks.release();
  return ok;
}

// --- run and offset bookkeeping ---

// Run end of quotient q given the (true) offset of q's block.
uint64_t run_end_with_offset(const QF* qf, uint64_t q, uint64_t off) {
  // rank counts the occupied home slots in block B up to and including p. If there are none, q's
  // run end is q itself, unless the runs spilling in from earlier blocks (off slots) cover p. In
  // that case it is the last slot of that spill.
  const uint64_t B = q / 64, p = q % 64;
  const uint64_t rank = bitrank(occupieds(qf, B), p);
  if (rank == 0) return off <= p ? q : 64 * B + off - 1;
  // Otherwise q's run end is the rank-th run end counted from the block's first free position
  // (slot 64·B + off). The search starts in the block that holds that position and skips the bits
  // below it.
  uint64_t rb = B + off / 64;
  uint64_t w = bits_from(runends(qf, rb), off % 64);
  uint64_t r = rank - 1;
  uint64_t pos = bitselect(w, r);
  // If the current runends word has too few set bits, they are subtracted from r and the search
  // moves on to the next block's word.
  while (pos == 64) {
    r -= std::popcount(w);
    ++rb;
    w = runends(qf, rb);
    pos = bitselect(w, r);
  }
  // A run end below q means the last run with a home at or before q ended before q. In that case q
  // is reported. Example: off = 0, homes {2, 5}, run ends {3, 7}, q = 5 gives 7.
  return std::max(64 * rb + pos, q);
}

// Gives a lower bound on how many slots from s onward are still taken by runs whose homes are at
// or before s. It is 0 exactly when s is free. If the block's spill ends at or before p, the bound
// is the homes up to p minus the runs that ended in boff..p-1.
uint64_t offset_lower_bound(const QF* qf, uint64_t s) {
  const uint64_t b = s / 64, p = s % 64;
  const uint64_t boff = block_ptr(qf, b)[0];
  const uint64_t occ = bitrank(occupieds(qf, b), p);
  if (boff <= p) {
    // runends of positions boff..p-1
    uint64_t re = runends(qf, b) & low_mask(p) & ~low_mask(boff);
    uint64_t n = std::popcount(re);
    // Example: boff = 0, p = 3, occupied homes {0, 1}, one run end at 1. That gives occ = 2 and n
    // = 1, so at least one run still covers slot 3.
    return occ > n ? occ - n : 0;
  }
  // Slot p still lies inside the spill from earlier blocks. The bound is the rest of that spill
  // plus the runs whose homes are in this block up to p.
  return boff - p + occ;
}

inline bool is_empty(const QF* qf, uint64_t s) { return offset_lower_bound(qf, s) == 0; }
// This is a quick test only: it says the slot is no home and ends no run. insert_counted also
// checks that run_end(bucket) == bucket before it writes there.
inline bool might_be_empty(const QF* qf, uint64_t s) {
  return !detail::is_occupied(qf, s) && !detail::is_runend(qf, s);
}

// Fills indices from the back, so indices[n-1] is the lowest empty slot and indices[0] the
// highest. If the table runs out, the remaining entries get the failing index (xnslots or more),
// which the caller detects through indices[0].
void find_next_n_empty_slots(const QF* qf, uint64_t from, uint64_t n, uint64_t* indices) {
  while (n > 0) {
    from = detail::find_first_empty_slot(qf, from);
    indices[--n] = from;
    if (from >= qf->metadata->xnslots) {
      while (n > 0) indices[--n] = from;
      return;
    }
    ++from;
  }
}

// --- shifting ---

// Moves the remainders of slots start..empty-1 one slot up.
void shift_remainders(const QF* qf, uint64_t start, uint64_t empty) {
  // Copies from the top down, so each value is read before it is overwritten. Slot `start` keeps
  // its old value until the caller writes into it.
  for (uint64_t i = empty; i > start; --i) detail::set_slot(qf, i, detail::get_slot(qf, i - 1));
}

// Signed bounds let an empty range such as last = first - 1 (even -1) be passed. The loop also
// runs top-down, so a source slot is read before anything is written over it.
void shift_slots(const QF* qf, int64_t first, int64_t last, uint64_t distance) {
  if (last < first) return;
  if (distance == 1) {
    shift_remainders(qf, static_cast<uint64_t>(first), static_cast<uint64_t>(last) + 1);
    return;
  }
  for (int64_t i = last; i >= first; --i) {
    detail::set_slot(qf, static_cast<uint64_t>(i) + distance,
                     detail::get_slot(qf, static_cast<uint64_t>(i)));
  }
}

// Moves the runend bits of slots first..last up by `distance`; slots first..first+distance-1 get 0.
void shift_runends(const QF* qf, int64_t first, int64_t last, uint64_t distance) {
  const uint64_t xnslots = qf->metadata->xnslots;
  // Bad bounds are reported and the bits are left unchanged. Slot contents may already have moved
  // by then.
  if (first < 0 || (last >= 0 && static_cast<uint64_t>(last) >= xnslots)) {
    print_err(fmt::format(
        "ERROR: shift_runends - invalid parameters: first={}, last={}, distance={}, xnslots={}\n",
        first, last, distance, xnslots));
    return;
  }
  if (last < first) return;
  // The last target slot must still lie inside the block area, because set_runend addresses block
  // (index / 64).
  if (static_cast<uint64_t>(last) + distance >= 64 * qf->metadata->nblocks) {
    print_err(fmt::format("ERROR: shift_runends - last_word ({}) bounds error in loop\n",
                          (static_cast<uint64_t>(last) + distance) / 64));
    return;
  }
  for (int64_t i = last; i >= first; --i) {
    uint64_t u = static_cast<uint64_t>(i);
    set_runend(qf, u + distance, detail::is_runend(qf, u));
  }
  // Clears only the positions the move left behind. Example: first = 10, last = 12, distance = 2
  // moves bits 10..12 to 12..14 and clears 10 and 11. Bit 12 was already rewritten by the move.
  uint64_t clear_end = std::min<uint64_t>(static_cast<uint64_t>(first) + distance,
                                          static_cast<uint64_t>(last) + 1);
  for (uint64_t i = static_cast<uint64_t>(first); i < clear_end; ++i) set_runend(qf, i, false);
}

// Raises the stored offset of each block from first_block to last_block. With an empties list,
// block i gets the number of filled empty slots that lie in block i or later, since only those
// pushed slots across that block's start. Otherwise it gets `amount`.
void add_to_offsets(const QF* qf, uint64_t first_block, uint64_t last_block, uint64_t amount,
                    const uint64_t* empties, uint64_t ninserts) {
  uint64_t npreceding = 0;
  for (uint64_t i = first_block; i <= last_block; ++i) {
    if (empties != nullptr) {
      while (npreceding < ninserts && empties[ninserts - 1 - npreceding] / 64 < i) ++npreceding;
    }
    uint64_t add = empties != nullptr ? ninserts - npreceding : amount;
    uint8_t* off = block_ptr(qf, i);
    uint64_t sum = *off + add;
    *off = static_cast<uint8_t>(sum >= QF_MAX_OFFSET ? QF_MAX_OFFSET : sum);
  }
}

// Writes `total` slots at overwrite_index, the first `noverwrites` of which replace existing ones.
bool insert_replace_slots_and_shift(QF* qf, int operation, uint64_t bucket_index,
                                    uint64_t overwrite_index, const std::vector<uint64_t>& remainders,
                                    uint64_t noverwrites) {
  const uint64_t total = remainders.size();
  // The new encoding may not have fewer slots than the one it replaces. Otherwise slots would have
  // to be removed, which this function does not do.
  if (total < noverwrites) throw QfError("insert_replace_slots: counter would shrink");
  const uint64_t ninserts = total - noverwrites;
  const uint64_t insert_index = overwrite_index + noverwrites;
  if (ninserts > 0) {
    std::array<uint64_t, QF_MAX_COUNTER_SLOTS> empties{};
    // One empty slot is needed for each added slot. They are listed highest first, as
    // find_next_n_empty_slots fills them.
    find_next_n_empty_slots(qf, insert_index, ninserts, empties.data());
    // indices[0] is the highest empty slot found. If it lies past the table, the call fails before
    // anything has moved.
    if (empties[0] >= qf->metadata->xnslots) return false;
    // The segment between two consecutive empty slots moves up by the number of empty slots below
    // it that it still has to pass. The highest segment moves first, so each target is free.
    // Example: insert 20, empties {30, 25}: slots 26..29 move to 27..30, then 20..24 move to
    // 22..26.
    for (uint64_t j = 0; j + 1 < ninserts; ++j) {
      shift_slots(qf, static_cast<int64_t>(empties[j + 1]) + 1, static_cast<int64_t>(empties[j]) - 1,
                  j + 1);
    }
    shift_slots(qf, static_cast<int64_t>(insert_index),
                static_cast<int64_t>(empties[ninserts - 1]) - 1, ninserts);
    for (uint64_t j = 0; j + 1 < ninserts; ++j) {
      shift_runends(qf, static_cast<int64_t>(empties[j + 1]) + 1,
                    static_cast<int64_t>(empties[j]) - 1, j + 1);
    }
    shift_runends(qf, static_cast<int64_t>(insert_index),
                  static_cast<int64_t>(empties[ninserts - 1]) - 1, ninserts);
    // Inside the new counter only its last slot may end a run. Operation 0 starts a new run and
    // operation 1 appends at the old run end, so that end bit moves to the new last slot. Other
    // operations put the counter inside a run.
    for (uint64_t i = noverwrites; i + 1 < total; ++i) set_runend(qf, overwrite_index + i, false);
    switch (operation) {
      case 0:
        set_runend(qf, overwrite_index + total - 1, true);
        break;
      case 1:
        set_runend(qf, overwrite_index + noverwrites - 1, false);
        set_runend(qf, overwrite_index + total - 1, true);
        break;
      default:
        set_runend(qf, overwrite_index + total - 1, false);
        break;
    }
    // Every block after the home block that the shift reached gets its offset raised, block by
    // block, by the number of filled empty slots at or after it.
    add_to_offsets(qf, bucket_index / 64 + 1, empties[0] / 64, 0, empties.data(), ninserts);
  }
  for (uint64_t i = 0; i < total; ++i) detail::set_slot(qf, overwrite_index + i, remainders[i]);
  // Only newly taken slots count as occupied. Overwritten slots were counted already.
  if (ninserts > 0) add_counters(qf, 0, ninserts, 0);
  return true;
}

// The quotient must name a home slot below nslots. A key wider than key_bits gives a larger
// quotient, and that ends in a thrown QfError.
void check_bucket(const QF* qf, uint64_t bucket) {
  if (bucket >= qf->metadata->nslots) {
    fail(fmt::format("ERROR: quotient {} exceeds nslots {}", bucket, qf->metadata->nslots));
  }
}

// Single insertion (count 1).
int insert1(QF* qf, unsigned __int128 hash, uint8_t flags) {
  const uint64_t bps = qf->metadata->bits_per_slot;
  // The low bits_per_slot bits of the hash are stored in the slot, and the bits above them pick
  // the home slot.
  const uint64_t hr = static_cast<uint64_t>(hash) & low_mask(bps);
  const uint64_t bucket = static_cast<uint64_t>(hash >> bps);
  check_bucket(qf, bucket);

  RegionLocks locks;
  // Region locks are skipped entirely when the caller passes QF_FLAG_NO_LOCK.
  if (!(flags & QF_FLAG_NO_LOCK) && !lock_region(qf, bucket, true, flags, locks)) {
    return QF_ERR_COULDNT_LOCK;
  }

  // A free home slot takes the remainder directly and starts a one-slot run. This adds one
  // distinct pair, one occupied slot and one element.
  if (is_empty(qf, bucket)) {
    set_runend(qf, bucket, true);
    set_occupied(qf, bucket);
    detail::set_slot(qf, bucket, hr);
    add_counters(qf, 1, 1, 1);
    return 0;
  }

  // The run end also decides where an operation-0 run goes (right after it) and where the search
  // for an empty slot begins.
  const uint64_t runend_index = detail::run_end(qf, bucket);
  int operation = 0;
  uint64_t insert_index = runend_index + 1;
  uint64_t new_value = hr;
  uint64_t new_distinct = 0;
  bool add_slot = true;
  // Slots changed in place by an extended-counter increment, restored if no room is found.
  std::vector<std::pair<uint64_t, uint64_t>> undo;

  auto slot = [&](uint64_t i) { return detail::get_slot(qf, i); };

  if (detail::is_occupied(qf, bucket)) {
    // run_end never returns less than its argument, so runstart is at least the home slot.
    uint64_t runstart = bucket == 0 ? 0 : detail::run_end(qf, bucket - 1) + 1;
    uint64_t cur = slot(runstart);
    uint64_t zero_terminator = runstart;
    // A run that starts with 0 begins with the counter for remainder 0. zero_terminator marks that
    // counter's last slot: runstart for a lone 0, runstart + 1 for [0, 0], runstart + 2 for [0, 0,
    // 0], and the second zero of the closing pair in longer ones.
    if (cur == 0) {
      uint64_t t = runstart + 1;
      while (t < runend_index && slot(t) != 0) ++t;
      if (t < runend_index && slot(t + 1) == 0) {
        zero_terminator = t + 1;
      } else if (runstart < runend_index && slot(runstart + 1) == 0) {
        zero_terminator = runstart + 1;
      }
      // A non-zero remainder is searched for after the zero counter.
      if (hr != 0) {
        runstart = zero_terminator + 1;
        cur = runstart <= runend_index ? slot(runstart) : 0;
      }
    }
    // Walks the run's counters in ascending order of remainder. If the next slot is below cur, it
    // marks a counter with digits: the scan jumps to the closing copy of cur and past it.
    // Otherwise it steps one slot.
    while (cur < hr && runstart <= runend_index) {
      if (runstart < runend_index && slot(runstart + 1) < cur) {
        runstart += 2;
        while (runstart < runend_index && slot(runstart) != cur) ++runstart;
        ++runstart;
      } else {
        ++runstart;
      }
      cur = runstart <= runend_index ? slot(runstart) : 0;
    }

    // hr is larger than every remainder in the run. It is appended as the new run end, which is
    // operation 1.
    if (runstart > runend_index) {
      operation = 1;
      insert_index = runstart;
      new_value = hr;
      new_distinct = 1;
    } else if (cur != hr) {
      operation = 2;
      insert_index = runstart;
      new_value = hr;
      new_distinct = 1;
    } else if (runstart == runend_index || (hr > 0 && slot(runstart + 1) > hr) ||
               (hr == 0 && zero_terminator == runstart)) {
      operation = 2;  // one instance -> two
      insert_index = runstart;
      new_value = hr;
    } else if ((hr > 0 && slot(runstart + 1) == hr) ||
               (hr == 0 && zero_terminator == runstart + 1)) {
      operation = 2;  // two instances -> three
      insert_index = runstart + 1;
      new_value = 0;
    } else if (hr == 0 && zero_terminator == runstart + 2) {
      operation = 2;  // three zeros -> [0, 1, 0, 0]
      insert_index = runstart + 1;
      new_value = 1;
    } else {
      // Extended counter: raise its digits in place, least significant first.
      const uint64_t mask = low_mask(bps);
      uint64_t ii = runstart + 1;
      while (slot(ii + 1) != hr) ++ii;
      uint64_t carry = 0;
      uint64_t digit = 0;
      do {
        carry = 0;
        digit = slot(ii);
        undo.emplace_back(ii, digit);
        if (digit == 0) {
          digit = 1;
          if (digit == cur) digit = 2;
        }
        digit = (digit + 1) & mask;
        if (digit == 0) {
          digit = 1;
          carry = 1;
        }
        if (digit == cur) digit = (digit + 1) & mask;
        if (digit == 0) {
          digit = 1;
          carry = 1;
        }
        detail::set_slot(qf, ii, digit);
        --ii;
      } while (ii != runstart && carry != 0);
      // If the carry reaches the first digit, or the top digit reaches cur (which then needs a
      // leading 0 marker), the counter must grow by one slot at runstart + 1.
      if (ii == runstart && (carry != 0 || (cur != 0 && digit >= cur))) {
        operation = 2;
        insert_index = runstart + 1;
        new_value = carry != 0 ? 2 : 0;
      } else {
        // The count now fits in the existing digits. No slot is added and no slots move.
        add_slot = false;
      }
    }
  } else {
    // The home slot is not yet occupied, so its run of one slot is placed right after the runs
    // that end at runend_index.
    new_distinct = 1;  // operation 0: a new run after runend_index
  }

  uint64_t distance = 0;
  if (add_slot) {
    // The empty slot must lie after the run end, because every slot from insert_index up to it
    // moves up by one.
    const uint64_t empty = detail::find_first_empty_slot(qf, runend_index + 1);
    if (empty >= qf->metadata->xnslots) {
      // Restores in reverse order of recording, so each slot gets back its value from before this
      // call.
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) detail::set_slot(qf, it->first, it->second);
      return QF_ERR_NO_SPACE;
    }
    shift_remainders(qf, insert_index, empty);
    detail::set_slot(qf, insert_index, new_value);
    // The distance from the home slot is returned. qf_insert compares it with QF_RESIZE_DISTANCE
    // to decide whether to grow the table.
    distance = insert_index - bucket;
    shift_runends(qf, static_cast<int64_t>(insert_index), static_cast<int64_t>(empty) - 1, 1);
    switch (operation) {
      case 0:
        set_runend(qf, insert_index, true);
        break;
      case 1:
        set_runend(qf, insert_index - 1, false);
        set_runend(qf, insert_index, true);
        break;
      default:
        set_runend(qf, insert_index, false);
        break;
    }
    // The move pushed one slot into every block from the one after the home block through the
    // block that held the empty slot.
    add_to_offsets(qf, bucket / 64 + 1, empty / 64, 1, nullptr, 0);
    add_counters(qf, 0, 1, 0);
  }
  set_occupied(qf, bucket);
  add_counters(qf, new_distinct, 0, 1);
  // Clamped to int so that a large distance is never read as a negative error code.
  return static_cast<int>(std::min<uint64_t>(distance, INT32_MAX));
}

// Counted insertion (count >= 2, or any count when raising an existing counter).
int insert_counted(QF* qf, unsigned __int128 hash, uint64_t count, uint8_t flags) {
  const uint64_t bps = qf->metadata->bits_per_slot;
  const uint64_t hr = static_cast<uint64_t>(hash) & low_mask(bps);
  const uint64_t bucket = static_cast<uint64_t>(hash >> bps);
  check_bucket(qf, bucket);

  RegionLocks locks;
  if (!(flags & QF_FLAG_NO_LOCK) && !lock_region(qf, bucket, false, flags, locks)) {
    return QF_ERR_COULDNT_LOCK;
  }

  const uint64_t runend_index = detail::run_end(qf, bucket);
  // A free home slot takes a single instance directly; larger counts go through the general
  // path below, which places the whole counter or nothing.
  if (count == 1 && might_be_empty(qf, bucket) && runend_index == bucket) {
    set_runend(qf, bucket, true);
    set_occupied(qf, bucket);
    detail::set_slot(qf, bucket, hr);
    add_counters(qf, 1, 1, 1);
    return 0;
  }

  // run_end(bucket - 1) is at least bucket - 1, so runstart >= bucket and the distances below
  // cannot wrap.
  uint64_t runstart = bucket == 0 ? 0 : detail::run_end(qf, bucket - 1) + 1;
  uint64_t distance = 0;
  uint64_t new_distinct = 0;
  bool ok = true;
  // A new run is needed. It begins at runstart, the first slot after the preceding runs.
  if (!detail::is_occupied(qf, bucket)) {
    ok = insert_replace_slots_and_shift(qf, 0, bucket, runstart,
                                        detail::encode_counter(hr, count, bps), 0);
    new_distinct = 1;
    distance = runstart - bucket;
  } else {
    uint64_t rem = 0, cnt = 0;
    // decode_counter returns the index of the counter's last slot. The walk stops at the first
    // remainder at or above hr, or at the run end.
    uint64_t last = detail::decode_counter(qf, runstart, &rem, &cnt);
    while (rem < hr && !detail::is_runend(qf, last)) {
      runstart = last + 1;
      last = detail::decode_counter(qf, runstart, &rem, &cnt);
    }
    if (rem < hr) {
      ok = insert_replace_slots_and_shift(qf, 1, bucket, last + 1,
                                          detail::encode_counter(hr, count, bps), 0);
      new_distinct = 1;
      distance = last + 1 - bucket;
    } else if (rem == hr) {
      const int op = detail::is_runend(qf, last) ? 1 : 2;
      ok = insert_replace_slots_and_shift(qf, op, bucket, runstart,
                                          detail::encode_counter(hr, cnt + count, bps),
                                          last - runstart + 1);
      distance = runstart - bucket;
    } else {
      ok = insert_replace_slots_and_shift(qf, 2, bucket, runstart,
                                          detail::encode_counter(hr, count, bps), 0);
      new_distinct = 1;
      distance = runstart - bucket;
    }
  }
  // Nothing was changed when no room was found, because insert_replace_slots_and_shift fails
  // before it moves anything.
  if (!ok) return QF_ERR_NO_SPACE;
  set_occupied(qf, bucket);
  add_counters(qf, new_distinct, 0, count);
  return static_cast<int>(std::min<uint64_t>(distance, INT32_MAX));
}

uint64_t transform_key(const QF* qf, uint64_t key, uint8_t flags) {
  // QF_FLAG_KEY_IS_HASH uses the key as the hash, which is how keys read back by the iterator are
  // reinserted.
  if (flags & QF_FLAG_KEY_IS_HASH) return key;
  const auto* md = qf->metadata;
  switch (md->hash_mode) {
    case QF_HASH_DEFAULT:
      // The 128-bit modulo by range (nslots << key_remainder_bits) keeps the quotient below
      // nslots.
      return static_cast<uint64_t>(
          static_cast<unsigned __int128>(MurmurHash64A(&key, sizeof(key), md->seed)) % md->range);
    case QF_HASH_INVERTIBLE:
      return hash_64(key, low_mask(md->key_bits));
    default:
      return key;
  }
}

// The key goes above the value bits. Example: value_bits = 4, key 3 and value 5 give 0x35. With 64
// or more value bits the key part is dropped.
inline uint64_t make_hash(const QF* qf, uint64_t key, uint64_t value) {
  const uint64_t vb = qf->metadata->value_bits;
  const uint64_t shifted = vb >= 64 ? 0 : (key << vb);
  return shifted | (value & low_mask(vb));
}

// --- per-thread record of released buffers ---
struct FreedBufferTracker {
  // Holds the most recent QF_FREED_BUFFERS addresses that this thread freed. When the list is
  // full, the oldest entry is dropped.
  std::array<void*, QF_FREED_BUFFERS> buffers{};
  int count = 0;

  bool contains(void* p) const {
    for (int i = 0; i < count; ++i) {
      if (buffers[i] == p) return true;
    }
    return false;
  }
  void remove(void* p) {
    for (int i = 0; i < count; ++i) {
      if (buffers[i] == p) {
        std::copy(buffers.begin() + i + 1, buffers.begin() + count, buffers.begin() + i);
        --count;
        return;
      }
    }
  }
  void add(void* p) {
    if (count == static_cast<int>(QF_FREED_BUFFERS)) {
      std::copy(buffers.begin() + 1, buffers.end(), buffers.begin());
      --count;
    }
    // Each thread has its own tracker, so a buffer freed on one thread is not recognised on
    // another.
    buffers[count++] = p;
  }
};

FreedBufferTracker& freed_buffers() {
  thread_local FreedBufferTracker tracker;
  return tracker;
}

}  // namespace

namespace detail {

// An address handed out again by the allocator is live, whatever this thread freed before.
void note_allocated(void* p) { freed_buffers().remove(p); }

uint64_t get_slot(const QF* qf, uint64_t index) {
  const auto* md = qf->metadata;
  // Reads past xnslots throw, whatever the block array could hold.
  if (index >= md->xnslots) {
    fail(fmt::format("ERROR [code {}]: get_slot: index {} exceeds available slots {}", 105, index,
                     md->xnslots));
  }
  const uint64_t bps = md->bits_per_slot;
  const uint8_t* area = block_ptr(qf, index / 64) + QF_BLOCK_HEADER_BYTES;
  // Slots are packed bit by bit inside each block. Slot index % 64 starts at bit (index % 64)·bps
  // of the slot area, and 8 bytes are read from the byte that holds that bit.
  const uint64_t bit = (index % 64) * bps;
  const uint64_t byte = bit / 8;
  const unsigned sh = static_cast<unsigned>(bit % 8);
  uint64_t w = load64(area + byte) >> sh;
  // When the slot reaches past the 64-bit window, its top bits come from a ninth byte. Example:
  // bps = 62, slot 5: bit 310 is byte 38 with shift 6, so 4 bits come from byte 46.
  if (sh + bps > 64) w |= static_cast<uint64_t>(area[byte + 8]) << (64 - sh);
  return w & low_mask(bps);
}

void set_slot(const QF* qf, uint64_t index, uint64_t value) {
  const auto* md = qf->metadata;
  if (index >= md->xnslots) {
    fail(fmt::format("ERROR [code {}]: set_slot: index {} exceeds available slots {}", 106, index,
                     md->xnslots));
  }
  const uint64_t bps = md->bits_per_slot;
  const uint64_t mask = low_mask(bps);
  // Bits above the slot width are dropped, so a value that is too wide cannot spill into the next
  // slot.
  value &= mask;
  uint8_t* area = block_ptr(qf, index / 64) + QF_BLOCK_HEADER_BYTES;
  const uint64_t bit = (index % 64) * bps;
  const uint64_t byte = bit / 8;
  const unsigned sh = static_cast<unsigned>(bit % 8);
  uint64_t w = load64(area + byte);
  // Only this slot's bits change in the window. The neighbouring slots that share those 8 bytes
  // are written back unchanged.
  w = (w & ~(mask << sh)) | (value << sh);
  store64(area + byte, w);
  if (sh + bps > 64) {
    // The slot's top bits spill into a ninth byte.
    const unsigned nhi = static_cast<unsigned>(sh + bps - 64);
    const uint8_t m = static_cast<uint8_t>((1u << nhi) - 1);
    area[byte + 8] = static_cast<uint8_t>((area[byte + 8] & ~m) | ((value >> (64 - sh)) & m));
  }
}

bool is_runend(const QF* qf, uint64_t index) { return (runends(qf, index / 64) >> (index % 64)) & 1; }
bool is_occupied(const QF* qf, uint64_t index) {
  return (occupieds(qf, index / 64) >> (index % 64)) & 1;
}

uint64_t stored_block_offset(const QF* qf, uint64_t block) { return block_ptr(qf, block)[0]; }

// A stored offset below QF_MAX_OFFSET is exact. A capped one is rebuilt from the nearest earlier
// exact block.
uint64_t block_offset(const QF* qf, uint64_t b) {
  uint64_t stored = stored_block_offset(qf, b);
  if (stored < QF_MAX_OFFSET) return stored;
  // A capped offset: walk back to the nearest block with an exact offset, then forward.
  uint64_t a = b;
  while (a > 0 && stored_block_offset(qf, a) >= QF_MAX_OFFSET) --a;
  uint64_t off = stored_block_offset(qf, a);
  // Block 0 has no earlier block to spill from, so a capped value there is taken as 0.
  if (a == 0 && off >= QF_MAX_OFFSET) off = 0;
  for (uint64_t c = a + 1; c <= b; ++c) {
    // The run end at the last slot of block c - 1 shows how far runs reach into block c. That
    // overhang becomes block c's offset.
    uint64_t e = run_end_with_offset(qf, 64 * c - 1, off);
    off = e >= 64 * c ? e - 64 * c + 1 : 0;
  }
  return off;
}

uint64_t run_end(const QF* qf, uint64_t q) { return run_end_with_offset(qf, q, block_offset(qf, q / 64)); }

// Each step jumps by offset_lower_bound, because that many slots from `from` on are known to be
// taken. The first slot whose bound is 0 is free.
uint64_t find_first_empty_slot(const QF* qf, uint64_t from) {
  const uint64_t xnslots = qf->metadata->xnslots;
  while (true) {
    if (from >= xnslots) {
      print_err(fmt::format("ERROR: offset_lower_bound - slot_index ({}) exceeds xnslots ({})\n",
                            from, xnslots));
      // On failure the returned index is xnslots or more, which callers compare against xnslots.
      return from;
    }
    uint64_t t = offset_lower_bound(qf, from);
    if (t == 0) return from;
    from += t;
  }
}

// Counts 1 to 3 are [x], [x, x] and [x, 0, x] (for x = 0, [0, 0, 0]). Larger counts store digits
// between copies of x. For x > 0 the base is mask - 1, and digits are shifted to skip 0 and x; a
// leading 0 is added when the top digit is at least x. For x = 0 the digits are one higher and end
// in [0, 0].
std::vector<uint64_t> encode_counter(uint64_t x, uint64_t count, uint64_t bps) {
  std::vector<uint64_t> out;
  if (count == 0) return out;
  if (count == 1) return {x};
  if (count == 2) return {x, x};
  if (count == 3) return x == 0 ? std::vector<uint64_t>{0, 0, 0} : std::vector<uint64_t>{x, 0, x};
  const uint64_t mask = low_mask(bps);
  const uint64_t base = x > 0 ? mask - 1 : mask;
  // Example: bps = 4, x = 5, count = 10: base 14, n = 7, the digit becomes 8 and then 9 (to skip
  // 5). Since 9 >= 5 a 0 marker is added, giving [5, 0, 9, 5].
  uint64_t n = x > 0 ? count - 3 : count - 4;
  std::vector<uint64_t> digits;  // least significant first
  do {
    uint64_t d = n % base;
    n /= base;
    uint64_t e = d + 1;
    if (x > 0 && e >= x) ++e;
    digits.push_back(e);
  } while (n > 0);
  out.push_back(x);
  if (x > 0 && digits.back() >= x) out.push_back(0);
  out.insert(out.end(), digits.rbegin(), digits.rend());
  out.push_back(x);
  if (x == 0) out.push_back(0);
  return out;
}

// Returns the index of the counter's last slot and writes its remainder and count. The caller can
// then continue at the returned index + 1.
uint64_t decode_counter(const QF* qf, uint64_t i, uint64_t* remainder, uint64_t* count) {
  const uint64_t rem = get_slot(qf, i);
  *remainder = rem;
  if (is_runend(qf, i)) {
    *count = 1;
    return i;
  }
  uint64_t digit = get_slot(qf, i + 1);
  // The next slot is the run end, or for a non-zero remainder it is at least that remainder. Then
  // it is either the second copy ([x, x]) or the start of the next counter.
  if (is_runend(qf, i + 1) || (rem > 0 && digit >= rem)) {
    if (digit == rem) {
      *count = 2;
      return i + 1;
    }
    *count = 1;
    return i;
  }
  if (rem > 0 && digit == 0 && get_slot(qf, i + 2) == rem) {
    *count = 3;
    return i + 2;
  }
  if (rem == 0 && digit == 0) {
    if (get_slot(qf, i + 2) == 0) {
      *count = 3;
      return i + 2;
    }
    *count = 2;
    return i + 1;
  }
  const uint64_t mask = low_mask(qf->metadata->bits_per_slot);
  const uint64_t base = rem > 0 ? mask - 1 : mask;
  uint64_t cnt = 0;
  uint64_t end = i + 1;
  // Reads digits most significant first until the closing remainder or the run end. Each digit has
  // the +1 and the skip of rem undone. Example: [5, 0, 9, 5] gives digit 0, then 9 becomes 7, so 7
  // + 3 = 10.
  while (digit != rem && !is_runend(qf, end)) {
    if (digit > rem) --digit;
    if (digit > 0 && rem > 0) --digit;
    cnt = cnt * base + digit;
    ++end;
    digit = get_slot(qf, end);
  }
  if (rem > 0) {
    *count = cnt + 3;
    return end;
  }
  // A zero counter without a closing [0, 0] pair is read as a single 0.
  if (is_runend(qf, end) || get_slot(qf, end + 1) != 0) {
    *count = 1;
    return i;
  }
  *count = cnt + 4;
  return end + 1;
}

}  // namespace detail

// --- creation -------------------------------------------------------------------------------------

uint64_t qf_init(QF* qf, uint64_t nslots, uint64_t key_bits, uint64_t value_bits, qf_hashmode hash,
                 uint32_t seed, void* buffer, uint64_t buffer_len) {
  // A power-of-two slot count lets the quotient be exactly the hash bits above the remainder.
  if (nslots == 0 || (nslots & (nslots - 1)) != 0) {
    fail(fmt::format("ERROR [code {}]: qf_init: nslots ({}) must be a power of 2", 112, nslots));
  }
  // Adds 10·√nslots overflow slots past the last home slot for runs that spill off the end.
  // Example: 1024 home slots give 1024 + 320 = 1344 slots.
  const uint64_t xnslots =
      nslots + static_cast<uint64_t>(10.0 * std::sqrt(static_cast<double>(nslots)));
  const uint64_t nblocks = (xnslots + QF_SLOTS_PER_BLOCK - 1) / QF_SLOTS_PER_BLOCK;
  const uint64_t log2 = static_cast<uint64_t>(std::countr_zero(nslots));
  // The quotient uses log2(nslots) of the key's bits and the rest stay in the slot. Example:
  // key_bits = 20 with 4096 slots leaves 8 remainder bits.
  const uint64_t key_remainder_bits = key_bits > log2 ? key_bits - log2 : 0;
  if (key_remainder_bits < 2) {
    fail(fmt::format("ERROR [code {}]: qf_init: key_remainder_bits ({}) must be >= 2", 113,
                     key_remainder_bits));
  }
  // Checked before the addition below, so the sum cannot wrap to a small value and pass the
  // checks.
  if (value_bits > 64 || key_remainder_bits > 64) {
    // Wider than a slot can hold (and the sum below would wrap).
    fail(fmt::format("ERROR [code {}]: qf_init: bits_per_slot ({} + {}) must be <= 64", 114,
                     key_remainder_bits, value_bits));
  }
  const uint64_t bits_per_slot = key_remainder_bits + value_bits;
  if (bits_per_slot < 2) {
    fail(fmt::format("ERROR [code {}]: qf_init: bits_per_slot ({}) must be > 1", 114,
                     bits_per_slot));
  }
  if (bits_per_slot > 64) {
    fail(fmt::format("ERROR [code {}]: qf_init: bits_per_slot ({}) must be <= 64", 114,
                     bits_per_slot));
  }
  // The area is computed in 128 bits, and more than 2^62 bytes is reported as an ENOMEM failure.
  const unsigned __int128 area128 =
      static_cast<unsigned __int128>(nblocks) * (QF_BLOCK_HEADER_BYTES + 8 * bits_per_slot);
  if (area128 > (static_cast<unsigned __int128>(1) << 62)) {
    fail_errno("Couldn't allocate memory for the CQF.", ENOMEM);
  }
  const uint64_t block_area = static_cast<uint64_t>(area128);
  const uint64_t total = QF_METADATA_BYTES + block_area;
  // With no buffer, or one too small, only the needed size is returned and neither the handle nor
  // the buffer changes. qf_malloc uses this to size its allocation.
  if (buffer == nullptr || buffer_len < total) return total;
  if (qf->runtimedata == nullptr) throw QfError("qf_init: the handle has no runtime data");

  auto* md = static_cast<quotient_filter_metadata*>(buffer);
  std::memset(md, 0, sizeof(*md));
  md->magic_endian_number = QF_MAGIC;
  md->hash_mode = hash;
  md->auto_resize = -1;
  md->total_size_in_bytes = block_area;
  md->seed = seed;
  md->nslots = nslots;
  md->xnslots = xnslots;
  md->key_bits = key_bits;
  md->value_bits = value_bits;
  md->key_remainder_bits = key_remainder_bits;
  md->bits_per_slot = bits_per_slot;
  // With key_bits at least log2(nslots), range is 2^key_bits, the number of distinct transformed
  // keys.
  md->range = static_cast<unsigned __int128>(nslots) << key_remainder_bits;
  md->nblocks = nblocks;
  qf->metadata = md;
  qf->blocks = reinterpret_cast<qfblock*>(static_cast<uint8_t*>(buffer) + QF_METADATA_BYTES);

  auto* rt = qf->runtimedata;
  rt->metadata_lock = 0;
  rt->container_resize = qf_resize_malloc;
  // The two extra locks make L + 1 a valid index even for the last span of slots.
  rt->num_locks = xnslots / QF_SLOTS_PER_LOCK + 2;
  // calloc zeroes every lock word, and 0 means unlocked.
  rt->locks = static_cast<int*>(std::calloc(rt->num_locks, sizeof(int)));
  if (rt->locks == nullptr) fail_errno("Couldn't allocate memory for runtime locks.", errno);
  detail::note_allocated(rt->locks);
  return total;
}

bool qf_malloc(QF* qf, uint64_t nslots, uint64_t key_bits, uint64_t value_bits, qf_hashmode hash,
               uint32_t seed) {
  const uint64_t total = qf_init(qf, nslots, key_bits, value_bits, hash, seed, nullptr, 0);
  // 8 bytes of slack: the 8-byte window of the last slots reaches past the block area.
  void* buffer = std::calloc(total + 8, 1);
  if (buffer == nullptr) fail_errno("Couldn't allocate memory for the CQF.", errno);
  auto* rt = static_cast<quotient_filter_runtime_data*>(std::calloc(1, sizeof(quotient_filter_runtime_data)));
  if (rt == nullptr) {
    int err = errno;
    std::free(buffer);
    fail_errno("Couldn't allocate memory for runtime data.", err);
  }
  // Both addresses are now live. If the allocator hands out an address this thread freed before,
  // it must leave the tracker, or qf_free would mistake the new filter for a released copy.
  detail::note_allocated(buffer);
  detail::note_allocated(rt);
  qf->runtimedata = rt;
  uint64_t again = 0;
  try {
    again = qf_init(qf, nslots, key_bits, value_bits, hash, seed, buffer, total);
  } catch (...) {
    std::free(rt);
    std::free(buffer);
    *qf = QF{};
    throw;
  }
  return again == total;
}

// Frees the runtime data and its locks and clears the handle. The metadata buffer is returned for
// the caller to free. An incomplete handle gives nullptr and nothing is freed.
void* qf_destroy(QF* qf) {
  if (qf == nullptr || qf->runtimedata == nullptr || qf->metadata == nullptr) return nullptr;
  std::free(qf->runtimedata->locks);
  std::free(qf->runtimedata);
  void* buffer = qf->metadata;
  *qf = QF{};
  return buffer;
}

bool qf_free(QF* qf) {
  if (qf == nullptr || qf->metadata == nullptr || qf->runtimedata == nullptr) return false;
  auto& tracker = freed_buffers();
  // Copies of a handle share the same metadata and runtime pointers. Once one copy has been freed
  // on this thread, a later copy only clears itself.
  if (tracker.contains(qf->metadata)) {
    // A copy of a handle whose filter this thread already released: its runtime data went with it.
    *qf = QF{};
    return true;
  }
  void* buffer = qf_destroy(qf);
  if (buffer == nullptr) return false;
  tracker.add(buffer);  // only the address is kept, to recognise copies of this handle
  std::free(buffer);
  return true;
}

// The counters are cleared under the metadata lock, then the whole block area
// (total_size_in_bytes) is zeroed. The metadata record keeps its geometry and identity fields.
void qf_reset(QF* qf) {
  {
    MetaLock guard(qf);
    qf->metadata->nelts = 0;
    qf->metadata->ndistinct_elts = 0;
    qf->metadata->noccupied_slots = 0;
  }
  std::memset(qf->blocks, 0, qf->metadata->total_size_in_bytes);
}

// --- locks ---

bool qf_lock(const QF* qf, uint64_t lock_index, bool wait) {
  if (qf == nullptr) {
    print_err("ERROR: qf_lock called with NULL qf pointer\n");
    return false;
  }
  if (qf->runtimedata == nullptr) {
    print_err("ERROR: qf_lock called with NULL runtimedata pointer\n");
    return false;
  }
  if (lock_index >= qf->runtimedata->num_locks) {
    print_err(fmt::format("ERROR: qf_lock - lock_index {} exceeds num_locks {}\n", lock_index,
                          qf->runtimedata->num_locks));
    return false;
  }
  if (qf->runtimedata->locks == nullptr) {
    print_err("ERROR: qf_lock called with NULL locks array\n");
    return false;
  }
  std::atomic_ref<int> lock(qf->runtimedata->locks[lock_index]);
  // Without waiting, one exchange decides the result: true only if the word was 0.
  if (!wait) return lock.exchange(1, std::memory_order_acquire) == 0;
  while (lock.exchange(1, std::memory_order_acquire) != 0) {
    while (lock.load(std::memory_order_relaxed) != 0) {
    }
  }
  return true;
}

// Invalid arguments are ignored without a message, so RegionLocks::release can call this without
// checks.
void qf_unlock(const QF* qf, uint64_t lock_index) {
  if (qf == nullptr || qf->runtimedata == nullptr || qf->runtimedata->locks == nullptr ||
      lock_index >= qf->runtimedata->num_locks) {
    return;
  }
  std::atomic_ref<int>(qf->runtimedata->locks[lock_index]).store(0, std::memory_order_release);
}

// --- insertion and counting ---

int qf_insert(QF* qf, uint64_t key, uint64_t value, uint64_t count, uint8_t flags) {
  // Grows the table before placing anything once the occupied slots reach QF_RESIZE_LOAD·nslots.
  // The resize hook replaces *qf's contents, so every later read of qf sees the larger table.
  if (static_cast<double>(qf->metadata->noccupied_slots) >=
      QF_RESIZE_LOAD * static_cast<double>(qf->metadata->nslots)) {
    if (qf->runtimedata->container_resize(qf, 2 * qf->metadata->nslots) < 0) {
      print_err("Resizing the QF failed.\n");
      return QF_ERR_NO_SPACE;
    }
  }
  // A zero count inserts nothing, but the load check above can still grow the table.
  if (count == 0) return 0;
  const uint64_t hash = make_hash(qf, transform_key(qf, key, flags), value);
  auto place = [&]() {
    return count == 1 ? insert1(qf, hash, flags) : insert_counted(qf, hash, count, flags);
  };
  int ret = place();
  // For QF_ERR_NO_SPACE nothing was stored, so the table grows and the insertion is tried again
  // once. For a long distance the element is already stored and only the growth follows.
  if (ret == QF_ERR_NO_SPACE || ret > QF_RESIZE_DISTANCE) {
    if (qf->runtimedata->container_resize(qf, 2 * qf->metadata->nslots) <= 0) {
      print_err("[ERROR] Resize failed\n");
      return QF_ERR_NO_SPACE;
    }
    // Each growth that an insertion triggers steps the auto-resize counter once.
    qf_handle_auto_resize_after_resize(qf);
    if (ret == QF_ERR_NO_SPACE) return place();
  }
  return ret;
}

uint64_t qf_count_key_value(const QF* qf, uint64_t key, uint64_t value, uint8_t flags) {
  const auto* md = qf->metadata;
  // A key wider than key_bits is not stored as such (the caller masks before inserting).
  if (md->hash_mode == QF_HASH_NONE && !(flags & QF_FLAG_KEY_IS_HASH) && md->key_bits < 64 &&
      (key >> md->key_bits) != 0) {
    return 0;
  }
  const uint64_t hash = make_hash(qf, transform_key(qf, key, flags), value);
  const uint64_t bps = md->bits_per_slot;
  const uint64_t hr = hash & low_mask(bps);
  const uint64_t bucket = bps >= 64 ? 0 : hash >> bps;
  // An unoccupied home slot means no pair with this quotient was ever stored.
  if (bucket >= md->nslots || !detail::is_occupied(qf, bucket)) return 0;
  uint64_t runstart = bucket == 0 ? 0 : detail::run_end(qf, bucket - 1) + 1;
  if (runstart < bucket) runstart = bucket;
  // Walks the counters of the home slot's run one at a time. A matching remainder gives its count,
  // and reaching the run end means the pair is absent.
  while (true) {
    uint64_t rem = 0, cnt = 0;
    uint64_t last = detail::decode_counter(qf, runstart, &rem, &cnt);
    if (rem == hr) return cnt;
    if (detail::is_runend(qf, last)) return 0;
    runstart = last + 1;
  }
}

// --- iteration ---

int qf_iterator_from_position(const QF* qf, QFi* qfi, uint64_t position) {
  // UINT64_MAX asks for an iterator that is already at its end.
  if (position == UINT64_MAX) {
    qfi->current = UINT64_MAX;
    return QFI_END;
  }
  const auto* md = qf->metadata;
  if (position >= md->nslots) {
    fail(fmt::format(
        "ERROR [code {}]: qf_iterator_from_position: position ({}) must be less than total slots ({})",
        117, position, md->nslots));
  }
  qfi->qf = qf;
  // Moves the iterator to the first occupied home slot at or after position, searching word by
  // word through the occupieds bitmaps.
  if (!detail::is_occupied(qf, position)) {
    uint64_t b = position / 64;
    uint64_t w = bits_from(occupieds(qf, b), position % 64);
    while (w == 0 && ++b < md->nblocks) w = occupieds(qf, b);
    if (w == 0) {
      // No occupied slot is left. current is set past every slot, so qfi_end reports the end.
      qfi->run = md->nblocks * 64;
      qfi->current = std::max(md->xnslots, md->nblocks * 64);
      return QFI_END;
    }
    position = 64 * b + static_cast<uint64_t>(std::countr_zero(w));
  }
  qfi->run = position;
  // The run starts after the previous home slot's run end, but never before its own home slot.
  qfi->current = position == 0 ? 0 : detail::run_end(qf, position - 1) + 1;
  if (qfi->current < position) qfi->current = position;
  if (qfi->current >= md->nslots) return QFI_END;
  // A non-negative result is the first slot to read, clamped to int.
  return static_cast<int>(std::min<uint64_t>(qfi->current, INT32_MAX));
}

// A default or cleared iterator (no qf) counts as finished.
bool qfi_end(const QFi* qfi) { return qfi->qf == nullptr || qfi->current >= qfi->qf->metadata->xnslots; }

int qfi_get_hash(const QFi* qfi, uint64_t* key, uint64_t* value, uint64_t* count) {
  if (qfi_end(qfi)) {
    *key = *value = *count = 0;
    return QFI_END;
  }
  const auto* md = qfi->qf->metadata;
  uint64_t rem = 0, cnt = 0;
  detail::decode_counter(qfi->qf, qfi->current, &rem, &cnt);
  const uint64_t krb = md->key_remainder_bits;
  const uint64_t vb = md->value_bits;
  *key = (krb >= 64 ? 0 : (qfi->run << krb)) | (vb >= 64 ? 0 : (rem >> vb));
  *value = rem & low_mask(vb);
  *count = cnt;
  return 0;
}

int qfi_next(QFi* qfi) {
  if (qfi_end(qfi)) return QFI_END;
  const QF* qf = qfi->qf;
  const auto* md = qf->metadata;
  uint64_t rem = 0, cnt = 0;
  const uint64_t last = detail::decode_counter(qf, qfi->current, &rem, &cnt);
  // The counter does not end its run, so the next counter of the same run follows directly.
  if (!detail::is_runend(qf, last)) {
    qfi->current = last + 1;
    return qfi_end(qfi) ? QFI_END : 0;
  }
  uint64_t b = qfi->run / 64;
  uint64_t w = bits_from(occupieds(qf, b), qfi->run % 64 + 1);
  while (w == 0 && ++b < md->nblocks) w = occupieds(qf, b);
  // The next run belongs to the next occupied home slot after this one.
  qfi->run = w == 0 ? md->nblocks * 64 : 64 * b + static_cast<uint64_t>(std::countr_zero(w));
  // The next run begins at its home slot or, if it was pushed, right after this run.
  qfi->current = std::max(last + 1, qfi->run);
  return 0;
}

qf_tuple_array* qf_dump_tuples(const QF* qf) {
  if (qf == nullptr || qf->metadata == nullptr) {
    print_err("qf_dump_tuples: NULL QF pointer.\n");
    return nullptr;
  }
  auto* array = static_cast<qf_tuple_array*>(std::calloc(1, sizeof(qf_tuple_array)));
  if (array == nullptr) {
    print_err("qf_dump_tuples: Failed to allocate memory for tuple array.\n");
    return nullptr;
  }
  // The counters come from the file: a table holds at most xnslots distinct pairs, so a larger
  // (corrupt) count must neither size a huge allocation nor overflow the byte count.
  uint64_t capacity = qf->metadata->ndistinct_elts;
  if (capacity == 0) capacity = qf->metadata->dqz_nmers_ext;
  capacity = std::min(capacity, qf->metadata->xnslots);
  // An empty or unknown estimate still starts with room for 16 tuples.
  if (capacity == 0) capacity = 16;
  array->tuples = static_cast<qf_tuple*>(std::malloc(capacity * sizeof(qf_tuple)));
  if (array->tuples == nullptr) {
    print_err("qf_dump_tuples: Failed to allocate memory for tuples.\n");
    std::free(array);
    return nullptr;
  }
  array->capacity = capacity;
  // A corrupt table makes the iterator throw: the array must not outlive the call then.
  struct Guard {
    qf_tuple_array* array;
    ~Guard() { qf_free_tuple_array(array); }
  } guard{array};
  QFi it;
  if (qf_iterator_from_position(qf, &it, 0) < 0) {
    print_err("qf_dump_tuples: Failed to initialize iterator.\n");
    return nullptr;
  }
  while (true) {
    // The array grows by doubling before each append, so a full array always has room before a
    // tuple is written.
    if (array->num_tuples == array->capacity) {
      uint64_t grown = array->capacity * 2;
      auto* tuples = static_cast<qf_tuple*>(std::realloc(array->tuples, grown * sizeof(qf_tuple)));
      if (tuples == nullptr) {
        print_err("qf_dump_tuples: Failed to reallocate memory for tuples.\n");
        return nullptr;
      }
      array->tuples = tuples;
      array->capacity = grown;
    }
    if (qfi_end(&it)) break;
    uint64_t key = 0, value = 0, count = 0;
    if (qfi_get_hash(&it, &key, &value, &count) < 0) break;
    if (count != 0) {
      qf_tuple* prev = array->num_tuples > 0 ? &array->tuples[array->num_tuples - 1] : nullptr;
      // Equal neighbouring pairs are merged into one tuple by adding their counts.
      if (prev != nullptr && prev->key == key && prev->value == value) {
        prev->count += count;
      } else {
        array->tuples[array->num_tuples++] = qf_tuple{key, value, count};
      }
    }
    if (qfi_next(&it) < 0) break;
  }
  // Success: the guard is disarmed and ownership of the array passes to the caller, who frees it
  // with qf_free_tuple_array.
  guard.array = nullptr;
  return array;
}

void qf_free_tuple_array(qf_tuple_array* array) {
  if (array == nullptr) return;
  std::free(array->tuples);
  std::free(array);
}

// --- growth ---

int32_t qf_handle_auto_resize_after_resize(QF* qf) {
  // A counter of 0 stays 0, 1 becomes -1, and any other value goes down by one. The new value is
  // returned.
  int32_t& counter = qf->metadata->auto_resize;
  if (counter == 0) return 0;
  counter = counter == 1 ? -1 : counter - 1;
  return counter;
}

void qf_set_auto_resize_count(QF* qf, int32_t count) { qf->metadata->auto_resize = count; }

int64_t qf_resize_malloc(QF* qf, uint64_t nslots) {
  const auto* old = qf->metadata;
  QF grown;
  // The new table copies the old key width, value width, hash mode and seed, so the transformed
  // keys read back stay valid in it.
  if (!qf_malloc(&grown, nslots, old->key_bits, old->value_bits, old->hash_mode, old->seed)) {
    qf_free(&grown);
    return -1;
  }
  // Frees the new table on every early return. It is disarmed only after the new table has taken
  // the place of the old one.
  struct Release {
    QF* qf;
    ~Release() {
      if (qf != nullptr) qf_free(qf);
    }
  } release{&grown};

  // The new table inherits the old counter after one more step.
  qf_set_auto_resize_count(&grown, qf_handle_auto_resize_after_resize(qf));
  // The index's identity (record, object name, counts, digests) belongs to the file, not to the
  // table's size: carry it into the larger table.
  auto* md = grown.metadata;
  std::memcpy(md->dqz_record, old->dqz_record, sizeof(md->dqz_record));
  std::memcpy(md->dqz_objname, old->dqz_objname, sizeof(md->dqz_objname));
  md->dqz_nmers_pri = old->dqz_nmers_pri;
  md->dqz_nmers_ext = old->dqz_nmers_ext;
  std::memcpy(md->sha256_pri, old->sha256_pri, sizeof(md->sha256_pri));
  std::memcpy(md->sha256_ext, old->sha256_ext, sizeof(md->sha256_ext));

  QFi it;
  // Reads each (key, value, count) of the old table in slot order and reinserts it whole into the
  // new one.
  qf_iterator_from_position(qf, &it, 0);
  int64_t moved = 0;
  while (!qfi_end(&it)) {
    uint64_t key = 0, value = 0, count = 0;
    qfi_get_hash(&it, &key, &value, &count);
    qfi_next(&it);
    // The keys read back are already transformed, so QF_FLAG_KEY_IS_HASH keeps them from being
    // hashed a second time. No locks are needed because only this call can reach the new table.
    int ret = qf_insert(&grown, key, value, count, QF_FLAG_NO_LOCK | QF_FLAG_KEY_IS_HASH);
    if (ret < 0) {
      print_err(fmt::format("qf_resize_malloc: Failed to insert key: {} into the new CQF.\n",
                            static_cast<int64_t>(key)));
      // On failure the old table is left unchanged and the guard frees the new one. The caller
      // receives the negative code.
      return ret;
    }
    ++moved;
  }
  // The old buffer is freed (and entered in this thread's freed-buffer tracker), and then the
  // handle takes over the new table by value.
  qf_free(qf);
  *qf = grown;
  release.qf = nullptr;
  // Returns the number of counters moved, which is the number of distinct pairs and not the number
  // of elements.
  return moved;
}

// --- debug dump ---

void qf_dump(const QF* qf) {
  // The whole dump is built as one string first, then written to standard output without going
  // through stdio buffers.
  const auto* md = qf->metadata;
  std::string out = fmt::format("{} {} {}\n", md->nblocks, md->ndistinct_elts, md->nelts);
  const uint64_t slot_bytes = 8 * md->bits_per_slot;
  for (uint64_t b = 0; b < md->nblocks; ++b) {
    const uint8_t* blk = block_ptr(qf, b);
    // Each block prints its stored offset, a row of slot numbers, the occupieds and runends bits,
    // and then the raw slot bytes in hex.
    out += fmt::format("{:<192d}\n", static_cast<int>(blk[0]));
    for (int i = 0; i < 64; ++i) out += fmt::format("{:02x} ", i);
    out += '\n';
    const uint64_t occ = load64(blk + 1), re = load64(blk + 9);
    for (int i = 0; i < 64; ++i) out += fmt::format(" {} ", static_cast<int>((occ >> i) & 1));
    out += '\n';
    for (int i = 0; i < 64; ++i) out += fmt::format(" {} ", static_cast<int>((re >> i) & 1));
    out += '\n';
    for (uint64_t i = 0; i < slot_bytes; ++i) out += fmt::format("{:02x} ", blk[QF_BLOCK_HEADER_BYTES + i]);
    out += "\n\n";
  }
  std::string_view rest(out);
  while (!rest.empty()) {
    // Partial writes go on from where they stopped, and interrupted writes are retried. Any other
    // write error ends the dump without a message.
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// --- metadata readers ---

qf_hashmode qf_get_hashmode(const QF* qf) { return qf->metadata->hash_mode; }
uint32_t qf_get_hash_seed(const QF* qf) { return qf->metadata->seed; }
uint64_t qf_get_total_size_in_bytes(const QF* qf) { return qf->metadata->total_size_in_bytes; }
uint64_t qf_get_nslots(const QF* qf) { return qf->metadata->nslots; }
// Pairs the i-th occupied home slot with the i-th run end, both in slot order. For example, homes
// {2, 5} with run ends {3, 9} give the distances 1 and 4.
uint64_t qf_max_run_distance(const QF* qf) {
  // The i-th occupied home slot and the i-th run end belong to the same run.
  const uint64_t nblocks = qf->metadata->nblocks;
  uint64_t max_distance = 0;
  uint64_t ob = 0, rb = 0;
  uint64_t ow = nblocks > 0 ? occupieds(qf, 0) : 0;
  uint64_t rw = nblocks > 0 ? runends(qf, 0) : 0;
  for (;;) {
    while (ow == 0 && ++ob < nblocks) ow = occupieds(qf, ob);
    if (ow == 0) break;
    while (rw == 0 && ++rb < nblocks) rw = runends(qf, rb);
    if (rw == 0) break;  // not reached in a consistent filter
    const uint64_t home = 64 * ob + static_cast<uint64_t>(std::countr_zero(ow));
    const uint64_t end = 64 * rb + static_cast<uint64_t>(std::countr_zero(rw));
    // A run that ends at its home slot adds no distance, so an empty table gives 0.
    if (end > home) max_distance = std::max(max_distance, end - home);
    ow &= ow - 1;
    rw &= rw - 1;
  }
  return max_distance;
}

uint64_t qf_get_num_occupied_slots(const QF* qf) { return qf->metadata->noccupied_slots; }
uint64_t qf_get_num_key_bits(const QF* qf) { return qf->metadata->key_bits; }
uint64_t qf_get_num_value_bits(const QF* qf) { return qf->metadata->value_bits; }
uint64_t qf_get_num_key_remainder_bits(const QF* qf) { return qf->metadata->key_remainder_bits; }
uint64_t qf_get_bits_per_slot(const QF* qf) { return qf->metadata->bits_per_slot; }
uint64_t qf_get_num_distinct_key_value_pairs(const QF* qf) { return qf->metadata->ndistinct_elts; }

}  // namespace zarvo::index
