// Counting quotient filter: a compact table of 64-bit fingerprints, each with a small value and a
// count, kept in 64-slot blocks with rank/select metadata and variable-length in-slot counters.
//
// Memory layout: one buffer holds the 544-byte metadata record followed by the block area; the
// runtime data (locks, file info) is a separate allocation. The record is the on-disk header of an
// index file byte for byte (see qf_file.hpp).
//
// Conditions that leave no usable filter (impossible geometry, allocation failure, a slot index past
// the table, an unreadable or corrupt file) throw QfError, whose text is the diagnostic that is also
// written to standard error. Everything else reports through the negative result codes below.
//
// Sources: qf_layout.cpp (slots, runs, counters, dump, readers), qf_insert.cpp (locks, insertion,
// counting), qf_iterate.cpp (iteration), qf_alloc.cpp (allocation, release, growth), qf_file.cpp
// (index files, metadata fields, key transforms).
//
// Every function below takes a handle laid out by qf_malloc, qf_init or qf_deserialize (and not
// yet released) unless its description says otherwise.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo::index {

static_assert(std::endian::native == std::endian::little,
              "the index file is little-endian and is mapped as it lies in memory");

// Thrown where the filter cannot go on (see the header comment).
class QfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum qf_hashmode : uint32_t {
  QF_HASH_DEFAULT = 0,     // MurmurHash64A(key, seed) modulo range
  QF_HASH_INVERTIBLE = 1,  // hash_64(key, key_bits mask)
  QF_HASH_NONE = 2,        // keys are stored as given
};

inline constexpr uint8_t QF_FLAG_NO_LOCK = 0x01;
inline constexpr uint8_t QF_FLAG_WAIT_FOR_LOCK = 0x04;
inline constexpr uint8_t QF_FLAG_KEY_IS_HASH = 0x08;

// Negative result codes.
inline constexpr int QF_ERR_NO_SPACE = -1;      // the table is full and could not grow
inline constexpr int QF_ERR_COULDNT_LOCK = -2;  // a region lock was taken and the caller would not wait
inline constexpr int QFI_END = -5;              // the iterator is past the last triple

inline constexpr uint64_t QF_SLOTS_PER_BLOCK = 64;
inline constexpr uint64_t QF_BLOCK_HEADER_BYTES = 17;  // offset (1) + occupieds (8) + runends (8)
inline constexpr uint64_t QF_MAX_OFFSET = 255;
inline constexpr uint64_t QF_SLOTS_PER_LOCK = 65536;
inline constexpr uint64_t QF_LOCK_BOUNDARY = 16384;
inline constexpr double QF_RESIZE_LOAD = 0.95;
inline constexpr int QF_RESIZE_DISTANCE = 1024;
inline constexpr uint64_t QF_MAGIC = 0x0E23C5533D8AD344ULL;
inline constexpr size_t QF_METADATA_BYTES = 544;
inline constexpr size_t QF_FILEPATH_BYTES = 256;
inline constexpr size_t QF_FREED_BUFFERS = 128;
inline constexpr int QF_MAX_COUNTER_SLOTS = 67;

// The metadata record; offsets are those of the index file header.
struct alignas(16) quotient_filter_metadata {
  uint64_t magic_endian_number;
  qf_hashmode hash_mode;
  int32_t auto_resize;
  uint64_t total_size_in_bytes;
  uint32_t seed;
  uint32_t padding0;
  uint64_t nslots;
  uint64_t xnslots;
  uint64_t key_bits;
  uint64_t value_bits;
  uint64_t key_remainder_bits;
  uint64_t bits_per_slot;
  unsigned __int128 range;
  uint64_t nblocks;
  uint64_t nelts;
  uint64_t ndistinct_elts;
  uint64_t noccupied_slots;
  char dqz_record[80];
  char dqz_objname[256];
  uint32_t dqz_nmers_pri;
  uint32_t dqz_nmers_ext;
  uint8_t sha256_pri[32];
  uint8_t sha256_ext[32];
  uint8_t padding1[8];
};
static_assert(sizeof(quotient_filter_metadata) == QF_METADATA_BYTES);
static_assert(offsetof(quotient_filter_metadata, hash_mode) == 8);
static_assert(offsetof(quotient_filter_metadata, auto_resize) == 12);
static_assert(offsetof(quotient_filter_metadata, total_size_in_bytes) == 16);
static_assert(offsetof(quotient_filter_metadata, seed) == 24);
static_assert(offsetof(quotient_filter_metadata, nslots) == 32);
static_assert(offsetof(quotient_filter_metadata, range) == 80);
static_assert(offsetof(quotient_filter_metadata, nblocks) == 96);
static_assert(offsetof(quotient_filter_metadata, noccupied_slots) == 120);
static_assert(offsetof(quotient_filter_metadata, dqz_record) == 128);
static_assert(offsetof(quotient_filter_metadata, dqz_objname) == 208);
static_assert(offsetof(quotient_filter_metadata, dqz_nmers_pri) == 464);
static_assert(offsetof(quotient_filter_metadata, dqz_nmers_ext) == 468);
static_assert(offsetof(quotient_filter_metadata, sha256_pri) == 472);
static_assert(offsetof(quotient_filter_metadata, sha256_ext) == 504);

// One block as it lies in memory: packed header, then 8 * bits_per_slot bytes of slots. Blocks are
// reached through byte arithmetic (block size depends on bits_per_slot); this type only names them.
struct qfblock {
  uint8_t offset;
  uint8_t occupieds[8];
  uint8_t runends[8];
  uint8_t slots[];
};

struct quotient_filter;

struct file_info {
  int fd;
  char filepath[QF_FILEPATH_BYTES];
};

struct quotient_filter_runtime_data {
  file_info f_info;
  int64_t (*container_resize)(quotient_filter* qf, uint64_t nslots);
  uint64_t num_locks;
  int metadata_lock;
  int* locks;
};

struct quotient_filter {
  quotient_filter_runtime_data* runtimedata = nullptr;
  quotient_filter_metadata* metadata = nullptr;
  qfblock* blocks = nullptr;
};
using QF = quotient_filter;

struct quotient_filter_iterator {
  const QF* qf = nullptr;
  uint64_t run = 0;      // the quotient whose run is being read
  uint64_t current = 0;  // the first slot of the current counter
};
using QFi = quotient_filter_iterator;

struct qf_tuple {
  uint64_t key;
  uint64_t value;
  uint64_t count;
};

struct qf_tuple_array {
  qf_tuple* tuples;
  uint64_t num_tuples;
  uint64_t capacity;
};

// --- creation and release ---------------------------------------------------------------------

// qf_init() :
//   Lays out a filter of `nslots` home slots (a power of two) in `buffer`: the metadata record
//   (keys of `key_bits` bits, values of `value_bits` bits, `hash` and `seed` for the key
//   transform) followed by the zeroed block area, and allocates the region locks.
//   Precondition : `qf->runtimedata` points to zeroed runtime data when `buffer` is given.
//   @return : the bytes the filter needs (544 + block area). The filter is laid out only when
//             `buffer` is not null and `buffer_len` is at least that; otherwise nothing changes.
//   Throws QfError when nslots is not a power of two, key_bits leaves fewer than 2 remainder bits,
//   a slot would be wider than 64 bits, or the locks cannot be allocated.
uint64_t qf_init(QF* qf, uint64_t nslots, uint64_t key_bits, uint64_t value_bits,
                 qf_hashmode hash, uint32_t seed, void* buffer, uint64_t buffer_len);

// qf_malloc() :
//   Allocates and lays out a new, empty filter into the empty handle `qf` (see qf_init).
//   @return : true. Throws QfError (the handle stays empty) on bad geometry or allocation failure.
bool qf_malloc(QF* qf, uint64_t nslots, uint64_t key_bits, uint64_t value_bits, qf_hashmode hash,
               uint32_t seed);

// qf_destroy() :
//   Releases the runtime data and empties the handle, leaving the buffer to the caller.
//   Accepts a null or empty handle.
//   @return : the buffer (metadata record and blocks), or null when the handle was null or empty.
void* qf_destroy(QF* qf);

// qf_free() :
//   Releases everything the handle owns and empties it. A copy of a handle whose filter this
//   thread already released is only emptied. Accepts a null or empty handle.
//   @return : true when the handle held a filter, false for a null or empty handle.
bool qf_free(QF* qf);

// qf_reset() :
//   Removes every element: zeroes the block area and the element counters; the geometry and
//   the dqz fields stay.
void qf_reset(QF* qf);

// --- region locks -------------------------------------------------------------------------------

// qf_lock() :
//   Takes region lock `lock_index` (one per 65536 home slots, plus two), spinning until it is
//   free when `wait` is true.
//   @return : true when the lock is now held by the caller; false when `wait` is false and the
//             lock was taken, or when the handle, its runtime data or its locks are missing or
//             `lock_index` is out of range (those print a diagnostic).
bool qf_lock(const QF* qf, uint64_t lock_index, bool wait);

// qf_unlock() :
//   Releases region lock `lock_index`. Does nothing for a missing handle or an index out of range.
void qf_unlock(const QF* qf, uint64_t lock_index);

// --- contents -----------------------------------------------------------------------------------

// qf_insert() :
//   Adds `count` instances of (key, value). The key goes through the filter's key transform unless
//   `flags` has QF_FLAG_KEY_IS_HASH. With QF_FLAG_NO_LOCK no region lock is taken (the caller
//   has the filter to itself); otherwise QF_FLAG_WAIT_FOR_LOCK makes it wait for the locks.
//   The table grows (doubling its slots) when its load reaches QF_RESIZE_LOAD before the
//   insertion, when it is full, or when the new slot lands more than QF_RESIZE_DISTANCE slots from
//   its home slot.
//   @return : >= 0 on success: the distance of the new slot from its home slot (0 for count 0);
//             QF_ERR_NO_SPACE when the table is full and growing failed;
//             QF_ERR_COULDNT_LOCK when a region lock was taken and the caller would not wait.
//   Throws QfError on a corrupt table.
int qf_insert(QF* qf, uint64_t key, uint64_t value, uint64_t count, uint8_t flags);

// qf_count_key_value() :
//   @return : the number of instances of (key, value) stored, 0 when absent (always 0 for a key
//             wider than key_bits in QF_HASH_NONE mode). `flags`: QF_FLAG_KEY_IS_HASH as for
//             qf_insert. Throws QfError on a corrupt table.
uint64_t qf_count_key_value(const QF* qf, uint64_t key, uint64_t value, uint8_t flags);

// --- iteration ----------------------------------------------------------------------------------
//
//   QFi it;
//   for (qf_iterator_from_position(qf, &it, 0); !qfi_end(&it); qfi_next(&it)) {
//     qfi_get_hash(&it, &key, &value, &count);   // triples in slot order
//   }

// qf_iterator_from_position() :
//   Points `qfi` at the first counter of the first run whose home slot is `position` or later.
//   Precondition : position < nslots, or UINT64_MAX (an iterator that is at its end at once).
//   @return : the slot of that counter (capped at INT32_MAX); QFI_END when there is none, or when
//             it lies in the overflow slots past nslots (qfi_end tells the two apart).
//   Throws QfError when position >= nslots.
int qf_iterator_from_position(const QF* qf, QFi* qfi, uint64_t position);

// qfi_next() :
//   Moves to the next counter.
//   @return : 0, or QFI_END when the iterator is (or now is) past the last counter.
int qfi_next(QFi* qfi);

// qfi_end() :
//   @return : true when the iterator has no current counter.
bool qfi_end(const QFi* qfi);

// qfi_get_hash() :
//   Reads the current triple: the stored key (home slot and remainder, untransformed), the value
//   and the count.
//   @return : 0, or QFI_END (all three set to 0) when the iterator is at its end.
int qfi_get_hash(const QFi* qfi, uint64_t* key, uint64_t* value, uint64_t* count);

// qf_dump_tuples() :
//   Every stored triple in slot order, neighbours with the same key and value merged.
//   @return : an array to release with qf_free_tuple_array, or null (with a diagnostic) for a null
//             handle or when memory runs out. Throws QfError on a corrupt table.
qf_tuple_array* qf_dump_tuples(const QF* qf);

// qf_free_tuple_array() :
//   Releases an array of qf_dump_tuples; accepts null.
void qf_free_tuple_array(qf_tuple_array* array);

// --- growth -------------------------------------------------------------------------------------

// qf_resize_malloc() :
//   Moves the content and the dqz fields into a new filter of `nslots` home slots that replaces
//   the old one in `qf` (the handle's container_resize).
//   @return : the number of counters moved; a negative code when the new filter could not take
//             one (the old filter stays). Throws QfError when the new filter cannot be allocated.
int64_t qf_resize_malloc(QF* qf, uint64_t nslots);

// qf_set_auto_resize_count() :
//   Sets the auto-resize counter of the metadata record (-1: growth is not counted).
void qf_set_auto_resize_count(QF* qf, int32_t count);

// qf_handle_auto_resize_after_resize() :
//   Counts one growth: a counter above 1 goes down by one, 1 becomes -1, 0 and -1 stay.
//   @return : the counter afterwards.
int32_t qf_handle_auto_resize_after_resize(QF* qf);

// --- inspection ---------------------------------------------------------------------------------

// qf_dump() :
//   Writes every block (offset, occupieds, runends, slot bytes) to standard output.
//   Throws QfError on a corrupt table.
void qf_dump(const QF* qf);

// qf_max_run_distance() :
//   @return : the largest distance of a run's end from its home slot: no insertion so far, in
//             whatever order, has placed a slot farther from its home slot than this.
uint64_t qf_max_run_distance(const QF* qf);

// Metadata readers: the fields of the metadata record of the same name.
qf_hashmode qf_get_hashmode(const QF* qf);
uint32_t qf_get_hash_seed(const QF* qf);
uint64_t qf_get_total_size_in_bytes(const QF* qf);
uint64_t qf_get_nslots(const QF* qf);
uint64_t qf_get_num_occupied_slots(const QF* qf);
uint64_t qf_get_num_key_bits(const QF* qf);
uint64_t qf_get_num_value_bits(const QF* qf);
uint64_t qf_get_num_key_remainder_bits(const QF* qf);
uint64_t qf_get_bits_per_slot(const QF* qf);
uint64_t qf_get_num_distinct_key_value_pairs(const QF* qf);

// --- internals exposed for the test suite and the debug dump ------------------------------------
namespace detail {
uint64_t get_slot(const QF* qf, uint64_t index);
void set_slot(const QF* qf, uint64_t index, uint64_t value);
bool is_runend(const QF* qf, uint64_t index);
bool is_occupied(const QF* qf, uint64_t index);
uint64_t stored_block_offset(const QF* qf, uint64_t block);
uint64_t block_offset(const QF* qf, uint64_t block);
uint64_t run_end(const QF* qf, uint64_t quotient);
uint64_t find_first_empty_slot(const QF* qf, uint64_t from);
// The slots of a counter, first slot first; empty for a count of 0.
std::vector<uint64_t> encode_counter(uint64_t remainder, uint64_t count, uint64_t bits_per_slot);
// Decodes the counter starting at `index`; returns its last slot.
uint64_t decode_counter(const QF* qf, uint64_t index, uint64_t* remainder, uint64_t* count);
// Writes one diagnostic to standard error with a single write.
void print_err(const std::string& text);
// Tells the per-thread record of released buffers that `p` was handed out again.
void note_allocated(void* p);
}  // namespace detail

}  // namespace zarvo::index
