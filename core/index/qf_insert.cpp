// Insertion and counting: region locks, slot shifting, the single and counted insertions, growth on
// a full table, and the key transforms they share with lookups.
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "index/qf.hpp"
#include "index/qf_file.hpp"
#include "index/qf_internal.hpp"

namespace zarvo::index {

using namespace detail;

namespace {

// How an insertion changes the runs, and so the run-end bits around the slots it writes.
enum class RunEdit {
  new_run,      // the quotient had no run: the new slots form one, the last is its end
  extend_run,   // the slots go after the run's last slot: the end moves to the last new slot
  inside_run,   // the slots go inside a run: no end changes, the last new slot is no end
};

// Sets the run-end bits after an edit whose new slots end at `new_last`; `previous_last` is the
// run's former last slot (extend_run only).
void mark_run_end(const QF* qf, RunEdit edit, uint64_t previous_last, uint64_t new_last) {
  switch (edit) {
    case RunEdit::new_run:
      set_runend(qf, new_last, true);
      break;
    case RunEdit::extend_run:
      set_runend(qf, previous_last, false);
      set_runend(qf, new_last, true);
      break;
    case RunEdit::inside_run:
      set_runend(qf, new_last, false);
      break;
  }
}

// --- region locks ---

struct RegionLocks {
  const QF* qf = nullptr;
  std::array<uint64_t, 3> taken{};
  int n = 0;
  ~RegionLocks() { release(); }
  void release() {
    while (n > 0) qf_unlock(qf, taken[--n]);
  }
  bool take(uint64_t index, bool wait) {
    if (!qf_lock(qf, index, wait)) return false;
    taken[n++] = index;
    return true;
  }
};

// small: L, and L + 1 near the region's end; large: L - 1 near its start, L, L + 1.
bool lock_region(const QF* qf, uint64_t bucket, bool small, uint8_t flags, RegionLocks& locks) {
  locks.qf = qf;
  const bool wait = (flags & QF_FLAG_WAIT_FOR_LOCK) != 0;
  const uint64_t L = bucket / QF_SLOTS_PER_LOCK;
  const uint64_t o = bucket % QF_SLOTS_PER_LOCK;
  bool ok = true;
  if (small) {
    ok = locks.take(L, wait);
    if (ok && o >= QF_SLOTS_PER_LOCK - QF_LOCK_BOUNDARY) ok = locks.take(L + 1, wait);
  } else {
    if (bucket >= QF_SLOTS_PER_LOCK && o <= QF_LOCK_BOUNDARY) ok = locks.take(L - 1, wait);
    if (ok) ok = locks.take(L, wait);
    if (ok) ok = locks.take(L + 1, wait);
  }
  if (!ok) locks.release();
  return ok;
}

// --- shifting ---

void find_next_n_empty_slots(const QF* qf, uint64_t from, uint64_t n, uint64_t* indices) {
  while (n > 0) {
    from = find_first_empty_slot(qf, from);
    indices[--n] = from;
    if (from >= qf->metadata->xnslots) {
      while (n > 0) indices[--n] = from;
      return;
    }
    ++from;
  }
}

// Moves the remainders of slots start..empty-1 one slot up.
void shift_remainders(const QF* qf, uint64_t start, uint64_t empty) {
  for (uint64_t i = empty; i > start; --i) put_slot(qf, i, slot_at(qf, i - 1));
}

void shift_slots(const QF* qf, int64_t first, int64_t last, uint64_t distance) {
  if (last < first) return;
  if (distance == 1) {
    shift_remainders(qf, static_cast<uint64_t>(first), static_cast<uint64_t>(last) + 1);
    return;
  }
  for (int64_t i = last; i >= first; --i) {
    put_slot(qf, static_cast<uint64_t>(i) + distance, slot_at(qf, static_cast<uint64_t>(i)));
  }
}

// Moves the runend bits of slots first..last up by `distance`; slots first..first+distance-1 get 0.
void shift_runends(const QF* qf, int64_t first, int64_t last, uint64_t distance) {
  const uint64_t xnslots = qf->metadata->xnslots;
  if (first < 0 || (last >= 0 && static_cast<uint64_t>(last) >= xnslots)) {
    print_err(fmt::format("ERROR: shift_runends - invalid parameters: first={}, last={}, distance={}, xnslots={}\n",
                          first, last, distance, xnslots));
    return;
  }
  if (last < first) return;
  if (static_cast<uint64_t>(last) + distance >= 64 * qf->metadata->nblocks) {
    print_err(fmt::format("ERROR: shift_runends - last_word ({}) bounds error in loop\n",
                          (static_cast<uint64_t>(last) + distance) / 64));
    return;
  }
  for (int64_t i = last; i >= first; --i) {
    uint64_t u = static_cast<uint64_t>(i);
    set_runend(qf, u + distance, runend_bit(qf, u));
  }
  uint64_t clear_end = std::min<uint64_t>(static_cast<uint64_t>(first) + distance, static_cast<uint64_t>(last) + 1);
  for (uint64_t i = static_cast<uint64_t>(first); i < clear_end; ++i) set_runend(qf, i, false);
}

// Raises the offsets of blocks first_block..last_block: by `amount`, or, when `empties` is given,
// by the number of the `ninserts` filled empty slots at or past each block.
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

// Writes the slots `remainders` at overwrite_index, the first `noverwrites` of which replace
// existing ones; the rest are made room for by shifting. False (nothing changed) when the table
// has no room.
bool insert_replace_slots_and_shift(QF* qf, RunEdit edit, uint64_t bucket_index, uint64_t overwrite_index,
                                    const std::vector<uint64_t>& remainders, uint64_t noverwrites) {
  const uint64_t total = remainders.size();
  if (total < noverwrites) throw QfError("insert_replace_slots: counter would shrink");
  const uint64_t ninserts = total - noverwrites;
  const uint64_t insert_index = overwrite_index + noverwrites;
  if (ninserts > 0) {
    std::array<uint64_t, QF_MAX_COUNTER_SLOTS> empties{};
    find_next_n_empty_slots(qf, insert_index, ninserts, empties.data());
    if (empties[0] >= qf->metadata->xnslots) return false;
    for (uint64_t j = 0; j + 1 < ninserts; ++j) {
      shift_slots(qf, static_cast<int64_t>(empties[j + 1]) + 1, static_cast<int64_t>(empties[j]) - 1, j + 1);
    }
    shift_slots(qf, static_cast<int64_t>(insert_index), static_cast<int64_t>(empties[ninserts - 1]) - 1, ninserts);
    for (uint64_t j = 0; j + 1 < ninserts; ++j) {
      shift_runends(qf, static_cast<int64_t>(empties[j + 1]) + 1, static_cast<int64_t>(empties[j]) - 1, j + 1);
    }
    shift_runends(qf, static_cast<int64_t>(insert_index), static_cast<int64_t>(empties[ninserts - 1]) - 1,
                  ninserts);
    for (uint64_t i = noverwrites; i + 1 < total; ++i) set_runend(qf, overwrite_index + i, false);
    mark_run_end(qf, edit, overwrite_index + noverwrites - 1, overwrite_index + total - 1);
    add_to_offsets(qf, bucket_index / 64 + 1, empties[0] / 64, 0, empties.data(), ninserts);
  }
  for (uint64_t i = 0; i < total; ++i) put_slot(qf, overwrite_index + i, remainders[i]);
  if (ninserts > 0) add_counters(qf, 0, ninserts, 0);
  return true;
}

// A hash as its home slot (the quotient, its high bits) and the remainder kept in the slot.
struct HashParts {
  uint64_t bucket;
  uint64_t remainder;
};

// Fails on a quotient past the table.
HashParts split_hash(const QF* qf, unsigned __int128 hash) {
  const uint64_t bps = qf->metadata->bits_per_slot;
  const HashParts parts{static_cast<uint64_t>(hash >> bps), static_cast<uint64_t>(hash) & low_mask(bps)};
  if (parts.bucket >= qf->metadata->nslots) {
    fail(fmt::format("ERROR: quotient {} exceeds nslots {}", parts.bucket, qf->metadata->nslots));
  }
  return parts;
}

// A single remainder written into its free home slot: a new run of one slot.
void fill_home_slot(QF* qf, uint64_t bucket, uint64_t hr) {
  set_runend(qf, bucket, true);
  set_occupied(qf, bucket);
  put_slot(qf, bucket, hr);
  add_counters(qf, 1, 1, 1);
}

// --- single insertion (count 1) ---

// What one more instance of a remainder does to its quotient's run.
struct SinglePlacement {
  RunEdit edit = RunEdit::new_run;
  uint64_t insert_index = 0;  // where a new slot goes
  uint64_t new_value = 0;     // the new slot's content
  uint64_t new_distinct = 0;  // 1 when the remainder was not in the run before
  bool add_slot = true;       // false: an extended counter was raised in place, no slot to add
  // Slots an in-place counter raise changed, with their old contents (restored when no room).
  std::vector<std::pair<uint64_t, uint64_t>> undo;
};

// Raises the extended counter of remainder `cur` that starts at `runstart` by one, digit by digit
// in place, least significant first. Tells where a slot must still be added when the counter
// needs one more digit.
void raise_extended_counter(const QF* qf, uint64_t runstart, uint64_t cur, uint64_t hr, SinglePlacement& p) {
  const uint64_t mask = low_mask(qf->metadata->bits_per_slot);
  uint64_t ii = runstart + 1;
  while (slot_at(qf, ii + 1) != hr) ++ii;
  uint64_t carry = 0;
  uint64_t digit = 0;
  do {
    carry = 0;
    digit = slot_at(qf, ii);
    p.undo.emplace_back(ii, digit);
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
    put_slot(qf, ii, digit);
    --ii;
  } while (ii != runstart && carry != 0);
  if (ii == runstart && (carry != 0 || (cur != 0 && digit >= cur))) {
    p.edit = RunEdit::inside_run;
    p.insert_index = runstart + 1;
    p.new_value = carry != 0 ? 2 : 0;
  } else {
    p.add_slot = false;
  }
}

// Finds where one more instance of `hr` goes in the (existing) run of `bucket`, which ends at
// `runend_index`.
SinglePlacement place_in_run(const QF* qf, uint64_t bucket, uint64_t hr, uint64_t runend_index) {
  SinglePlacement p;
  auto slot = [&](uint64_t i) { return slot_at(qf, i); };
  uint64_t runstart = bucket == 0 ? 0 : run_end(qf, bucket - 1) + 1;
  uint64_t cur = slot(runstart);
  uint64_t zero_terminator = runstart;
  if (cur == 0) {
    uint64_t t = runstart + 1;
    while (t < runend_index && slot(t) != 0) ++t;
    if (t < runend_index && slot(t + 1) == 0) {
      zero_terminator = t + 1;
    } else if (runstart < runend_index && slot(runstart + 1) == 0) {
      zero_terminator = runstart + 1;
    }
    if (hr != 0) {
      runstart = zero_terminator + 1;
      cur = runstart <= runend_index ? slot(runstart) : 0;
    }
  }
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

  p.new_value = hr;
  p.insert_index = runstart;
  if (runstart > runend_index) {
    p.edit = RunEdit::extend_run;  // larger than every remainder of the run
    p.new_distinct = 1;
  } else if (cur != hr) {
    p.edit = RunEdit::inside_run;  // a new remainder before `cur`
    p.new_distinct = 1;
  } else if (runstart == runend_index || (hr > 0 && slot(runstart + 1) > hr) ||
             (hr == 0 && zero_terminator == runstart)) {
    p.edit = RunEdit::inside_run;  // one instance -> two
  } else if ((hr > 0 && slot(runstart + 1) == hr) || (hr == 0 && zero_terminator == runstart + 1)) {
    p.edit = RunEdit::inside_run;  // two instances -> three
    p.insert_index = runstart + 1;
    p.new_value = 0;
  } else if (hr == 0 && zero_terminator == runstart + 2) {
    p.edit = RunEdit::inside_run;  // three zeros -> [0, 1, 0, 0]
    p.insert_index = runstart + 1;
    p.new_value = 1;
  } else {
    raise_extended_counter(qf, runstart, cur, hr, p);
  }
  return p;
}

int insert1(QF* qf, unsigned __int128 hash, uint8_t flags) {
  const auto [bucket, hr] = split_hash(qf, hash);
  RegionLocks locks;
  if (!(flags & QF_FLAG_NO_LOCK) && !lock_region(qf, bucket, true, flags, locks)) return QF_ERR_COULDNT_LOCK;

  if (is_empty(qf, bucket)) {
    fill_home_slot(qf, bucket, hr);
    return 0;
  }

  const uint64_t runend_index = run_end(qf, bucket);
  SinglePlacement p;
  if (occupied_bit(qf, bucket)) {
    p = place_in_run(qf, bucket, hr, runend_index);
  } else {
    p.insert_index = runend_index + 1;  // a new run after the runs that reach past this slot
    p.new_value = hr;
    p.new_distinct = 1;
  }

  uint64_t distance = 0;
  if (p.add_slot) {
    const uint64_t empty = find_first_empty_slot(qf, runend_index + 1);
    if (empty >= qf->metadata->xnslots) {
      for (auto it = p.undo.rbegin(); it != p.undo.rend(); ++it) put_slot(qf, it->first, it->second);
      return QF_ERR_NO_SPACE;
    }
    shift_remainders(qf, p.insert_index, empty);
    put_slot(qf, p.insert_index, p.new_value);
    distance = p.insert_index - bucket;
    shift_runends(qf, static_cast<int64_t>(p.insert_index), static_cast<int64_t>(empty) - 1, 1);
    mark_run_end(qf, p.edit, p.insert_index - 1, p.insert_index);
    add_to_offsets(qf, bucket / 64 + 1, empty / 64, 1, nullptr, 0);
    add_counters(qf, 0, 1, 0);
  }
  set_occupied(qf, bucket);
  add_counters(qf, p.new_distinct, 0, 1);
  return static_cast<int>(std::min<uint64_t>(distance, INT32_MAX));
}

// --- counted insertion (count >= 2, or any count when raising an existing counter) ---

int insert_counted(QF* qf, unsigned __int128 hash, uint64_t count, uint8_t flags) {
  const auto [bucket, hr] = split_hash(qf, hash);
  const uint64_t bps = qf->metadata->bits_per_slot;
  RegionLocks locks;
  if (!(flags & QF_FLAG_NO_LOCK) && !lock_region(qf, bucket, false, flags, locks)) return QF_ERR_COULDNT_LOCK;

  const uint64_t runend_index = run_end(qf, bucket);
  // A free home slot takes a single instance directly; larger counts go through the general
  // path below, which places the whole counter or nothing.
  if (count == 1 && might_be_empty(qf, bucket) && runend_index == bucket) {
    fill_home_slot(qf, bucket, hr);
    return 0;
  }

  uint64_t runstart = bucket == 0 ? 0 : run_end(qf, bucket - 1) + 1;
  uint64_t distance = 0;
  uint64_t new_distinct = 0;
  bool ok = true;
  if (!occupied_bit(qf, bucket)) {
    ok = insert_replace_slots_and_shift(qf, RunEdit::new_run, bucket, runstart, encode_counter(hr, count, bps), 0);
    new_distinct = 1;
    distance = runstart - bucket;
  } else {
    uint64_t rem = 0, cnt = 0;
    uint64_t last = decode_counter(qf, runstart, &rem, &cnt);
    while (rem < hr && !runend_bit(qf, last)) {
      runstart = last + 1;
      last = decode_counter(qf, runstart, &rem, &cnt);
    }
    if (rem < hr) {
      ok = insert_replace_slots_and_shift(qf, RunEdit::extend_run, bucket, last + 1, encode_counter(hr, count, bps),
                                          0);
      new_distinct = 1;
      distance = last + 1 - bucket;
    } else if (rem == hr) {
      const RunEdit edit = runend_bit(qf, last) ? RunEdit::extend_run : RunEdit::inside_run;
      ok = insert_replace_slots_and_shift(qf, edit, bucket, runstart, encode_counter(hr, cnt + count, bps),
                                          last - runstart + 1);
      distance = runstart - bucket;
    } else {
      ok = insert_replace_slots_and_shift(qf, RunEdit::inside_run, bucket, runstart, encode_counter(hr, count, bps),
                                          0);
      new_distinct = 1;
      distance = runstart - bucket;
    }
  }
  if (!ok) return QF_ERR_NO_SPACE;
  set_occupied(qf, bucket);
  add_counters(qf, new_distinct, 0, count);
  return static_cast<int>(std::min<uint64_t>(distance, INT32_MAX));
}

// --- keys ---

uint64_t transform_key(const QF* qf, uint64_t key, uint8_t flags) {
  if (flags & QF_FLAG_KEY_IS_HASH) return key;
  const auto* md = qf->metadata;
  switch (md->hash_mode) {
    case QF_HASH_DEFAULT:
      return static_cast<uint64_t>(static_cast<unsigned __int128>(MurmurHash64A(&key, sizeof(key), md->seed)) %
                                   md->range);
    case QF_HASH_INVERTIBLE:
      return hash_64(key, low_mask(md->key_bits));
    default:
      return key;
  }
}

inline uint64_t make_hash(const QF* qf, uint64_t key, uint64_t value) {
  const uint64_t vb = qf->metadata->value_bits;
  const uint64_t shifted = vb >= 64 ? 0 : (key << vb);
  return shifted | (value & low_mask(vb));
}

}  // namespace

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
  if (!wait) return lock.exchange(1, std::memory_order_acquire) == 0;
  while (lock.exchange(1, std::memory_order_acquire) != 0) {
    while (lock.load(std::memory_order_relaxed) != 0) {
    }
  }
  return true;
}

void qf_unlock(const QF* qf, uint64_t lock_index) {
  if (qf == nullptr || qf->runtimedata == nullptr || qf->runtimedata->locks == nullptr ||
      lock_index >= qf->runtimedata->num_locks) {
    return;
  }
  std::atomic_ref<int>(qf->runtimedata->locks[lock_index]).store(0, std::memory_order_release);
}

// --- insertion and counting ---

int qf_insert(QF* qf, uint64_t key, uint64_t value, uint64_t count, uint8_t flags) {
  if (static_cast<double>(qf->metadata->noccupied_slots) >= QF_RESIZE_LOAD * static_cast<double>(qf->metadata->nslots)) {
    if (qf->runtimedata->container_resize(qf, 2 * qf->metadata->nslots) < 0) {
      print_err("Resizing the QF failed.\n");
      return QF_ERR_NO_SPACE;
    }
  }
  if (count == 0) return 0;
  const uint64_t hash = make_hash(qf, transform_key(qf, key, flags), value);
  auto place = [&]() { return count == 1 ? insert1(qf, hash, flags) : insert_counted(qf, hash, count, flags); };
  int ret = place();
  if (ret == QF_ERR_NO_SPACE || ret > QF_RESIZE_DISTANCE) {
    if (qf->runtimedata->container_resize(qf, 2 * qf->metadata->nslots) <= 0) {
      print_err("[ERROR] Resize failed\n");
      return QF_ERR_NO_SPACE;
    }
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
  if (bucket >= md->nslots || !occupied_bit(qf, bucket)) return 0;
  uint64_t runstart = bucket == 0 ? 0 : run_end(qf, bucket - 1) + 1;
  if (runstart < bucket) runstart = bucket;
  while (true) {
    uint64_t rem = 0, cnt = 0;
    uint64_t last = decode_counter(qf, runstart, &rem, &cnt);
    if (rem == hr) return cnt;
    if (runend_bit(qf, last)) return 0;
    runstart = last + 1;
  }
}

}  // namespace zarvo::index
