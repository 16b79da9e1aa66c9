// CQF: the owning wrapper of one counting quotient filter and the index file it belongs to.
//
// Every operation runs on the caller's thread and reports failure as an error value whose message
// starts with "rkcqf.CQF." and the operation's name (or a file-system text where noted). A CQF is
// used by one thread at a time. When a bound, changed CQF is destroyed it writes itself back to its
// file (if that file still exists).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/qf.hpp"
#include "util/result.hpp"

namespace zarvo::index {

// Why an index operation failed: the text says what happened; the kind says whose it is.
struct CqfError {
  enum class Kind {
    value,  // the caller asked for a filter that cannot be made (its geometry, or its size)
    file,   // the file, or the state of this CQF (no file, no filter), or the filter's contents
  };
  Kind kind = Kind::file;
  std::string text;

  CqfError(std::string text) : text(std::move(text)) {}  // NOLINT: most failures are the file's
  static CqfError of_value(std::string text) {
    CqfError e(std::move(text));
    e.kind = Kind::value;
    return e;
  }
};

template <class T>
using CqfResult = util::Result<T, CqfError>;
using CqfStatus = util::Status<CqfError>;

// An owned copy of the metadata record; the text fields are decoded (up to the first NUL, invalid
// UTF-8 replaced by U+FFFD).
struct QFMetadataDump {
  uint64_t magic_endian_number;
  uint32_t hash_mode;
  int32_t reserved;  // the auto-resize counter
  uint64_t total_size_in_bytes;
  uint32_t seed;
  uint64_t nslots;
  uint64_t xnslots;
  uint64_t key_bits;
  uint64_t value_bits;
  uint64_t key_remainder_bits;
  uint64_t bits_per_slot;
  uint64_t range_low;
  uint64_t range_high;
  uint64_t nblocks;
  uint64_t nelts;
  uint64_t ndistinct_elts;
  uint64_t noccupied_slots;
  std::string dqz_record;
  std::string dqz_objname;
  uint32_t dqz_nmers_pri;
  uint32_t dqz_nmers_ext;
  std::array<uint8_t, 32> sha256_pri;
  std::array<uint8_t, 32> sha256_ext;
};

// Bytes up to the first NUL (all when there is none), as UTF-8 with invalid sequences replaced.
std::string bytes_to_string(std::string_view bytes);

class CQF {
 public:
  static constexpr uint32_t kSeed = 0xA7B4C9D2;
  static constexpr uint8_t kFlags = QF_FLAG_NO_LOCK | QF_FLAG_WAIT_FOR_LOCK;
  static constexpr uint64_t kMinKeyBits = 16;
  static constexpr int32_t kAutoResizeAfterOpen = 4;

  CQF() = default;
  ~CQF();
  CQF(CQF&& other) noexcept;
  CQF& operator=(CQF&& other) noexcept;
  CQF(const CQF&) = delete;
  CQF& operator=(const CQF&) = delete;

  // create() :
  //   An empty in-memory filter, bound to no file. log2_or_nslots <= 255 is a base-2 logarithm
  //   (below 63), larger values are the slot count itself (a power of two).
  //   @return : the filter, or the error: a logarithm of 63 or more, a slot count that is no power
  //             of two, or the filter core's text for impossible widths.
  static CqfResult<CQF> create(uint64_t log2_or_nslots, uint64_t key_bits, uint64_t value_bits);

  // calculate_log2_ceiling() :
  //   @return : the log2 slot count new_from_hashlist uses for `n` fingerprints: 12 while
  //             round(1.1 n) is below 2048, else the bit width of round(1.1 n) plus one.
  static uint64_t calculate_log2_ceiling(uint64_t n);

  // new_from_hashlist() :
  //   Replaces any file at `path` with a new index holding `fingerprints` (masked to
  //   max(key_bits, kMinKeyBits) bits), both nmer counts set to their number and the object name
  //   set to `path`. An existing file is only replaced by the final save.
  //   @return : the bound filter, or the error: a NUL in `path`, a directory or a file that
  //             cannot be created ("<system text> (os error N)"), an insertion failure naming
  //             the fingerprint's index and value, an object name of 256 bytes or more, or a
  //             failed save.
  static CqfResult<CQF> new_from_hashlist(const std::string& path, uint64_t key_bits,
                                          uint64_t value_bits,
                                          std::span<const uint64_t> fingerprints);

  // use_file() :
  //   Binds to an existing index file (loads it). A changed previous content is written back first.
  //   @return : success, or "File does not exist: <path>" or the loader's text (the previous
  //             content stays bound then).
  CqfStatus use_file(const std::string& path);

  // insert() :
  //   Adds one fingerprint (masked to key_bits).
  //   @return : success, or the error: no filter, an error code of the filter core, a corrupt table.
  CqfStatus insert(uint64_t fingerprint);

  // count_key() :
  //   @return : the count of (key, value), 0 when absent; the error when there is no filter or the
  //             table is corrupt.
  CqfResult<uint64_t> count_key(uint64_t key, uint64_t value) const;

  // append_hashlist() :
  //   Precondition : a bound file. Adds the fingerprints in list order and raises the external
  //   nmer count by their number.
  //   @return : the number appended, or the error: no bound file, no filter, or the first
  //             insertion failure (naming its index and value; the ones before it stay).
  CqfResult<uint64_t> append_hashlist(std::span<const uint64_t> fingerprints);

  // serialize() :
  //   Saves the filter to its bound file (atomically replacing it).
  //   @return : success, or the error: no bound path, a NUL in it, a file that no longer exists,
  //             no filter, or the filter core's text for a failed write.
  CqfStatus serialize();

  // close_file() :
  //   Writes pending changes (when the file still exists) and unbinds the file; the filter stays.
  //   @return : true when a file was bound and any pending save succeeded, else false.
  bool close_file();

  // Metadata accessors. Precondition for all: a bound file (and so a filter); otherwise the error
  // is "rkcqf.CQF.<name>: No CQF file associated. Open one with ...". The record (below 80 bytes)
  // and the object name (below 256 bytes) must hold no NUL byte. Setting the record or a digest
  // also saves the file; the other setters only mark the filter as changed.
  //   @return : success (or the value), or the error naming the accessor.
  CqfStatus set_dqz_objname(std::string_view name);
  CqfStatus set_dqz_record(std::string_view record);
  CqfStatus set_dqz_nmers_pri(uint32_t n);
  CqfStatus set_dqz_nmers_ext(uint32_t n);
  CqfResult<uint32_t> get_dqz_nmers_ext() const;
  CqfStatus set_sha256_pri(std::span<const uint8_t, 32> digest);
  CqfStatus set_sha256_ext(std::span<const uint8_t, 32> digest);
  CqfResult<QFMetadataDump> dump_metadata() const;

  // dump_as_tuples() :
  //   @return : every stored (key, value, count) in slot order, or the error for a missing filter,
  //             a failed allocation or a corrupt table.
  CqfResult<std::vector<qf_tuple>> dump_as_tuples() const;

  // qf_dump() :
  //   Writes the table to standard output (see index::qf_dump).
  //   @return : success, or the error for a missing filter or a corrupt table.
  CqfStatus qf_dump() const;

  // Writes a changed, bound filter back to its file when that file still exists (what drop does
  // before releasing); clears the change flags once written.
  void write_back();

  const std::optional<std::string>& file_path() const { return file_path_; }
  bool modified() const { return modified_; }
  bool auto_resized() const { return auto_resized_; }
  bool has_filter() const { return inner_.metadata != nullptr; }
  const QF& inner() const { return inner_; }

 private:
  void drop() noexcept;
  CqfStatus require_file(const char* operation) const;
  // The guard of every metadata accessor: a bound file (require_file), then a filter.
  CqfStatus require_metadata(const char* operation) const;
  // Inserts fingerprint i of `reported` by calling insert(i) for each in list order; stops at the
  // first failure (a negative code or a QfError) and describes it, naming `reported[i]`.
  template <class Insert>
  CqfStatus insert_in_list_order(const char* operation, std::span<const uint64_t> reported, Insert insert);
  // qf_insert of one masked fingerprint; tracks growth. Negative codes come back as is.
  int insert_raw(uint64_t fingerprint);
  // Inserts the masked fingerprints grouped by their high bits (about ascending order); false
  // (the filter then holds a part of them) when one does not fit.
  bool insert_all_sorted(std::span<const uint64_t> fingerprints, uint64_t mask);

  std::optional<std::string> file_path_;
  bool modified_ = false;
  bool auto_resized_ = false;
  QF inner_{};
};

}  // namespace zarvo::index
