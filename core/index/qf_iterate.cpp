// Iteration over the stored (key, value, count) triples in slot order, and the dump of all of them.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "index/qf.hpp"
#include "index/qf_internal.hpp"

namespace zarvo::index {

using namespace detail;

// Sets the iterator on the first run whose home slot is at or after `position`. UINT64_MAX gives
// an end iterator at once and leaves `qfi->qf` unset. A position at or past nslots throws through
// `fail`. Otherwise it returns QFI_END or the starting slot, capped to fit an int.
int qf_iterator_from_position(const QF* qf, QFi* qfi, uint64_t position) {
  if (position == UINT64_MAX) {
    qfi->current = UINT64_MAX;
    return QFI_END;
  }
  const auto* md = qf->metadata;
  if (position >= md->nslots) {
    fail(fmt::format("ERROR [code {}]: qf_iterator_from_position: position ({}) must be less than total slots ({})",
                     117, position, md->nslots));
  }
  qfi->qf = qf;
  // A slot whose occupied bit is clear has no run. The search moves to the next occupied home
  // slot, using the rest of this block's occupied word and then whole words block by block.
  if (!occupied_bit(qf, position)) {
    uint64_t b = position / 64;
    uint64_t w = bits_from(occupieds(qf, b), position % 64);
    while (w == 0 && ++b < md->nblocks) w = occupieds(qf, b);
    if (w == 0) {
      // No occupied slot remains. `current` is put past both xnslots and the last block so that
      // `qfi_end` reports the end.
      qfi->run = md->nblocks * 64;
      qfi->current = std::max(md->xnslots, md->nblocks * 64);
      return QFI_END;
    }
    position = 64 * b + static_cast<uint64_t>(std::countr_zero(w));
  }
  qfi->run = position;
  // Runs are packed in order, so this run starts right after the run that ends at or before
  // `position - 1`. Example: run_end(9) = 14 puts `current` at 15 for position 10, while
  // run_end(9) = 5 gives 6, which the next line raises to the home slot 10.
  qfi->current = position == 0 ? 0 : run_end(qf, position - 1) + 1;
  if (qfi->current < position) qfi->current = position;
  if (qfi->current >= md->nslots) return QFI_END;
  return static_cast<int>(std::min<uint64_t>(qfi->current, INT32_MAX));
}

bool qfi_end(const QFi* qfi) { return qfi->qf == nullptr || qfi->current >= qfi->qf->metadata->xnslots; }

int qfi_get_hash(const QFi* qfi, uint64_t* key, uint64_t* value, uint64_t* count) {
  if (qfi_end(qfi)) {
    *key = *value = *count = 0;
    return QFI_END;
  }
  const auto* md = qfi->qf->metadata;
  uint64_t rem = 0, cnt = 0;
  // The counter at `current` gives the stored remainder and how many times it was inserted.
  decode_counter(qfi->qf, qfi->current, &rem, &cnt);
  const uint64_t krb = md->key_remainder_bits;
  const uint64_t vb = md->value_bits;
  *key = (krb >= 64 ? 0 : (qfi->run << krb)) | (vb >= 64 ? 0 : (rem >> vb));
  *value = rem & low_mask(vb);
  *count = cnt;
  return 0;
}

// Advances past the counter just decoded. Inside a run, the next counter starts at the following
// slot. After a run's last counter, it finds the next occupied home slot, and that run starts at
// its home slot or later if earlier runs pushed it.
int qfi_next(QFi* qfi) {
  if (qfi_end(qfi)) return QFI_END;
  const QF* qf = qfi->qf;
  const auto* md = qf->metadata;
  uint64_t rem = 0, cnt = 0;
  const uint64_t last = decode_counter(qf, qfi->current, &rem, &cnt);
  if (!runend_bit(qf, last)) {
    qfi->current = last + 1;
    return qfi_end(qfi) ? QFI_END : 0;
  }
  uint64_t b = qfi->run / 64;
  uint64_t w = bits_from(occupieds(qf, b), qfi->run % 64 + 1);
  while (w == 0 && ++b < md->nblocks) w = occupieds(qf, b);
  qfi->run = w == 0 ? md->nblocks * 64 : 64 * b + static_cast<uint64_t>(std::countr_zero(w));
  qfi->current = std::max(last + 1, qfi->run);
  return 0;
}

// Collects every (key, value, count) in slot order into a heap array that the caller releases with
// `qf_free_tuple_array`. Zero counts are skipped. Consecutive entries with the same key and value
// are merged into one tuple by adding their counts. Returns null on a null filter, on failed
// allocation or on a failed iterator start.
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
  // Without a distinct count, the stored `dqz_nmers_ext` is used as the first estimate. The array
  // grows later if the estimate is too small.
  if (capacity == 0) capacity = qf->metadata->dqz_nmers_ext;
  capacity = std::min(capacity, qf->metadata->xnslots);
  // An empty estimate still gets 16 entries, so the doubling below never starts from 0.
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
    // A full array doubles, for example 16 to 32 entries. The byte count for realloc is computed
    // from the doubled capacity.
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
      // Only the previous tuple is compared. Equal pairs are merged only when they come out of the
      // iterator one after another.
      if (prev != nullptr && prev->key == key && prev->value == value) {
        prev->count += count;
      } else {
        array->tuples[array->num_tuples++] = qf_tuple{key, value, count};
      }
    }
    if (qfi_next(&it) < 0) break;
  }
  guard.array = nullptr;
  return array;
}

// Accepts null. Frees the tuple buffer first, then the holder.
void qf_free_tuple_array(qf_tuple_array* array) {
  if (array == nullptr) return;
  std::free(array->tuples);
  std::free(array);
}

}  // namespace zarvo::index
