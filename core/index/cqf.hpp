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

template <class T>
using CqfResult = util::Result<T, std::string>;
using CqfStatus = util::Status<std::string>;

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

  // An empty in-memory filter. log2_or_nslots <= 255 is a base-2 logarithm, larger values are the
  // slot count itself.
  static CqfResult<CQF> create(uint64_t log2_or_nslots, uint64_t key_bits, uint64_t value_bits);
  static uint64_t calculate_log2_ceiling(uint64_t n);
  // Replaces any file at `path` with a new index holding `fingerprints`.
  static CqfResult<CQF> new_from_hashlist(const std::string& path, uint64_t key_bits,
                                          uint64_t value_bits,
                                          std::span<const uint64_t> fingerprints);

  // Binds to an existing index file (loads it). A changed previous content is written back first.
  CqfStatus use_file(const std::string& path);

  CqfStatus insert(uint64_t fingerprint);
  CqfResult<uint64_t> count_key(uint64_t key, uint64_t value) const;
  CqfResult<uint64_t> append_hashlist(std::span<const uint64_t> fingerprints);
  CqfStatus serialize();
  bool close_file();

  CqfStatus set_dqz_objname(std::string_view name);
  CqfStatus set_dqz_record(std::string_view record);
  CqfStatus set_dqz_nmers_pri(uint32_t n);
  CqfStatus set_dqz_nmers_ext(uint32_t n);
  CqfResult<uint32_t> get_dqz_nmers_ext() const;
  CqfStatus set_sha256_pri(std::span<const uint8_t, 32> digest);
  CqfStatus set_sha256_ext(std::span<const uint8_t, 32> digest);

  CqfResult<QFMetadataDump> dump_metadata() const;
  CqfResult<std::vector<qf_tuple>> dump_as_tuples() const;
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
