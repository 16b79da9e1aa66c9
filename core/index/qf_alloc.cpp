// Allocation and release of filters, and growth into a larger table (the file side of a filter's
// life is in qf_file.cpp).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "index/qf.hpp"
#include "index/qf_internal.hpp"

namespace zarvo::index {

using namespace detail;

namespace {

// The addresses of the last buffers this thread released, so that a stale copy of a released
// handle is recognised instead of being freed twice.
struct FreedBufferTracker {
  // Oldest address first; only the first `count` entries are meaningful.
  std::array<void*, QF_FREED_BUFFERS> buffers{};
  int count = 0;

  // A linear scan of at most 128 entries; the tracker is per thread, so it takes no lock.
  bool contains(void* p) const {
    for (int i = 0; i < count; ++i) {
      if (buffers[i] == p) return true;
    }
    return false;
  }
  // Drops one occurrence and shifts the later entries down one place, keeping release order.
  void remove(void* p) {
    for (int i = 0; i < count; ++i) {
      if (buffers[i] == p) {
        std::copy(buffers.begin() + i + 1, buffers.begin() + count, buffers.begin() + i);
        --count;
        return;
      }
    }
  }
  // When all 128 entries are in use, the oldest is dropped by shifting every entry down one. After
  // 129 releases, the first released address is no longer recognised.
  void add(void* p) {
    if (count == static_cast<int>(QF_FREED_BUFFERS)) {
      std::copy(buffers.begin() + 1, buffers.end(), buffers.begin());
      --count;
    }
    buffers[count++] = p;
  }
};

// Each thread has its own tracker, so a buffer released on one thread is not recognised by a copy
// of the handle used on another thread.
FreedBufferTracker& freed_buffers() {
  thread_local FreedBufferTracker tracker;
  return tracker;
}

}  // namespace

// An address handed out again by the allocator is live, whatever this thread freed before.
void detail::note_allocated(void* p) { freed_buffers().remove(p); }

// --- creation -------------------------------------------------------------------------------------

uint64_t qf_init(QF* qf, uint64_t nslots, uint64_t key_bits, uint64_t value_bits, qf_hashmode hash, uint32_t seed,
                 void* buffer, uint64_t buffer_len) {
  // A power of two passes the n & (n - 1) test; zero is rejected first, since 0 & (0 - 1) is also
  // 0.
  if (nslots == 0 || (nslots & (nslots - 1)) != 0) {
    fail(fmt::format("ERROR [code {}]: qf_init: nslots ({}) must be a power of 2", 112, nslots));
  }
  // Example: nslots 1024 gives xnslots 1024 + 10 * 32 = 1344 (the extra slots are the overflow
  // slots past nslots) and nblocks ceil(1344 / 64) = 21.
  const uint64_t xnslots = nslots + static_cast<uint64_t>(10.0 * std::sqrt(static_cast<double>(nslots)));
  const uint64_t nblocks = (xnslots + QF_SLOTS_PER_BLOCK - 1) / QF_SLOTS_PER_BLOCK;
  const uint64_t log2 = static_cast<uint64_t>(std::countr_zero(nslots));
  // The quotient takes log2(nslots) bits of the key and the slot keeps the rest. With nslots 1024,
  // key_bits 20 leaves 10 remainder bits. A key_bits at or below log2 gives 0, which the next
  // check rejects.
  const uint64_t key_remainder_bits = key_bits > log2 ? key_bits - log2 : 0;
  if (key_remainder_bits < 2) {
    fail(fmt::format("ERROR [code {}]: qf_init: key_remainder_bits ({}) must be >= 2", 113, key_remainder_bits));
  }
  if (value_bits > 64 || key_remainder_bits > 64) {
    // Wider than a slot can hold (and the sum below would wrap).
    fail(fmt::format("ERROR [code {}]: qf_init: bits_per_slot ({} + {}) must be <= 64", 114, key_remainder_bits,
                     value_bits));
  }
  const uint64_t bits_per_slot = key_remainder_bits + value_bits;
  if (bits_per_slot < 2) {
    fail(fmt::format("ERROR [code {}]: qf_init: bits_per_slot ({}) must be > 1", 114, bits_per_slot));
  }
  if (bits_per_slot > 64) {
    fail(fmt::format("ERROR [code {}]: qf_init: bits_per_slot ({}) must be <= 64", 114, bits_per_slot));
  }
  // Computed in 128 bits so the product cannot wrap. With bits_per_slot 18, a block is 17 + 144 =
  // 161 bytes, 21 blocks take 3381 bytes, and total is 544 + 3381 = 3925.
  const unsigned __int128 area128 =
      static_cast<unsigned __int128>(nblocks) * (QF_BLOCK_HEADER_BYTES + 8 * bits_per_slot);
  if (area128 > (static_cast<unsigned __int128>(1) << 62)) fail_errno("Couldn't allocate memory for the CQF.", ENOMEM);
  const uint64_t block_area = static_cast<uint64_t>(area128);
  const uint64_t total = QF_METADATA_BYTES + block_area;
  // Size-query mode: with no buffer, or one that is too short, this returns the size without
  // touching the handle. qf_malloc uses it to learn how much to allocate.
  if (buffer == nullptr || buffer_len < total) return total;
  if (qf->runtimedata == nullptr) throw QfError("qf_init: the handle has no runtime data");

  auto* md = static_cast<quotient_filter_metadata*>(buffer);
  std::memset(md, 0, sizeof(*md));
  md->magic_endian_number = QF_MAGIC;
  md->hash_mode = hash;
  md->auto_resize = -1;
  // Counts only the block area, not the 544 metadata bytes; qf_reset's memset and qf_serialize's
  // block write both depend on that.
  md->total_size_in_bytes = block_area;
  md->seed = seed;
  md->nslots = nslots;
  md->xnslots = xnslots;
  md->key_bits = key_bits;
  md->value_bits = value_bits;
  md->key_remainder_bits = key_remainder_bits;
  md->bits_per_slot = bits_per_slot;
  // nslots << remainder bits equals 1 << key_bits: 1024 << 10 = 2^20 in the example.
  md->range = static_cast<unsigned __int128>(nslots) << key_remainder_bits;
  md->nblocks = nblocks;
  qf->metadata = md;
  qf->blocks = reinterpret_cast<qfblock*>(static_cast<uint8_t*>(buffer) + QF_METADATA_BYTES);

  auto* rt = qf->runtimedata;
  rt->metadata_lock = 0;
  rt->container_resize = qf_resize_malloc;
  // One lock per 65536 slots of xnslots, plus two: 1344 slots give 0 + 2 = 2 locks.
  rt->num_locks = xnslots / QF_SLOTS_PER_LOCK + 2;
  rt->locks = static_cast<int*>(std::calloc(rt->num_locks, sizeof(int)));
  if (rt->locks == nullptr) fail_errno("Couldn't allocate memory for runtime locks.", errno);
  note_allocated(rt->locks);
  return total;
}

bool qf_malloc(QF* qf, uint64_t nslots, uint64_t key_bits, uint64_t value_bits, qf_hashmode hash, uint32_t seed) {
  // Measuring pass only; bad geometry throws here, before anything is allocated.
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
  // calloc may hand back an address this thread released earlier. Removing it from the tracker
  // keeps qf_free from taking this live filter for a stale copy.
  note_allocated(buffer);
  note_allocated(rt);
  qf->runtimedata = rt;
  uint64_t again = 0;
  try {
    // Lays out the zeroed buffer. This can still throw when the locks cannot be allocated; the
    // handler then frees both allocations and empties the handle before rethrowing.
    again = qf_init(qf, nslots, key_bits, value_bits, hash, seed, buffer, total);
  } catch (...) {
    std::free(rt);
    std::free(buffer);
    *qf = QF{};
    throw;
  }
  // Both qf_init calls take the same arguments, so they compute the same total.
  return again == total;
}

void* qf_destroy(QF* qf) {
  // Frees only the locks and the runtime data. The buffer is handed back without being recorded in
  // the tracker.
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
  // This thread already released the address through another copy of the handle, so the copy is
  // only emptied and nothing is freed twice.
  if (tracker.contains(qf->metadata)) {
    // A copy of a handle whose filter this thread already released: its runtime data went with it.
    *qf = QF{};
    return true;
  }
  void* buffer = qf_destroy(qf);
  if (buffer == nullptr) return false;
  // Recorded before the free, so a later qf_free on another copy of this handle finds it.
  tracker.add(buffer);  // only the address is kept, to recognise copies of this handle
  std::free(buffer);
  return true;
}

void qf_reset(QF* qf) {
  {
    // The counters are cleared under the metadata lock; the block memset after this scope runs
    // without it.
    MetaLock guard(qf);
    qf->metadata->nelts = 0;
    qf->metadata->ndistinct_elts = 0;
    qf->metadata->noccupied_slots = 0;
  }
  std::memset(qf->blocks, 0, qf->metadata->total_size_in_bytes);
}

// --- growth ---

int32_t qf_handle_auto_resize_after_resize(QF* qf) {
  int32_t& counter = qf->metadata->auto_resize;
  // Cases: 3 becomes 2, 2 becomes 1 and 1 becomes -1; 0 returns at once, unchanged.
  if (counter == 0) return 0;
  counter = counter == 1 ? -1 : counter - 1;
  return counter;
}

void qf_set_auto_resize_count(QF* qf, int32_t count) { qf->metadata->auto_resize = count; }

int64_t qf_resize_malloc(QF* qf, uint64_t nslots) {
  const auto* old = qf->metadata;
  QF grown;
  // qf_malloc throws rather than returning false, and qf_free accepts an empty handle here.
  if (!qf_malloc(&grown, nslots, old->key_bits, old->value_bits, old->hash_mode, old->seed)) {
    qf_free(&grown);
    return -1;
  }
  // Frees the new filter on an early return or an exception, leaving the old filter in place. It
  // is disarmed once the handle owns the new filter.
  struct Release {
    QF* qf;
    ~Release() {
      if (qf != nullptr) qf_free(qf);
    }
  } release{&grown};

  // Steps the old record's counter and stores the result in the new record, which qf_init had set
  // to -1.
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
  // The return value is not needed: on an empty filter the iterator is already at its end, so the
  // loop does not run.
  qf_iterator_from_position(qf, &it, 0);
  int64_t moved = 0;
  while (!qfi_end(&it)) {
    uint64_t key = 0, value = 0, count = 0;
    qfi_get_hash(&it, &key, &value, &count);
    qfi_next(&it);
    // The iterator yields keys already transformed, so KEY_IS_HASH keeps them from being
    // transformed twice. NO_LOCK is used because no other thread can reach the new filter yet.
    int ret = qf_insert(&grown, key, value, count, QF_FLAG_NO_LOCK | QF_FLAG_KEY_IS_HASH);
    if (ret < 0) {
      print_err(fmt::format("qf_resize_malloc: Failed to insert key: {} into the new CQF.\n", static_cast<int64_t>(key)));
      return ret;
    }
    ++moved;
  }
  // After the old buffers are freed, `grown` and `qf` hold the same pointers; disarming the guard
  // keeps them from being freed.
  qf_free(qf);
  *qf = grown;
  release.qf = nullptr;
  return moved;
}

}  // namespace zarvo::index
