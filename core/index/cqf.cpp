/*
 * Owns one quotient filter handle, an optional backing file path and two change flags. Filters
 * come from create, from new_from_hashlist, which creates the file and saves at once, or from
 * use_file, which loads one. Inserts and metadata setters set modified_, and an insert during
 * which the filter grew also sets auto_resized_. Pending changes are written only to a file that
 * still exists: on move assignment, in use_file and close_file, and at destruction; write_back
 * clears the flags only after a successful save. Library failures, thrown or as negative returns,
 * become messages prefixed with the operation's name.
 */
#include "index/cqf.hpp"
#include "index/group_by_high_bits.hpp"

#include "util/output.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "index/qf_file.hpp"

namespace zarvo::index {
namespace {

// Appended to every "No CQF file associated" error.
constexpr const char* kOpenHint = ". Open one with new_file, new_from_hashlist, or use_file";

// The system's error in the form callers see for file-system failures.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// A path with a NUL byte counts as absent, since c_str would hand stat only the part before it.
bool path_exists(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

void print_out(const std::string& text) { zarvo::util::print_raw(text, zarvo::util::Origin::index); }

// Shifting a 64-bit value by 64 is undefined, so widths of 64 and more give all ones; a width of
// 20 gives the low 20 bits set.
inline uint64_t key_mask(uint64_t key_bits) { return key_bits >= 64 ? ~0ULL : ((1ULL << key_bits) - 1); }

// The one form of an insertion failure: "rkcqf.CQF.<operation>: Failed to insert hash [at index
// <i> with value ]<fingerprint>: <cause>", the cause being the filter's error or its error code.
std::string insert_failure(const char* operation, std::optional<size_t> index, uint64_t fingerprint,
                           const std::string& cause) {
  if (index) {
    return fmt::format("rkcqf.CQF.{}: Failed to insert hash at index {} with value {}: {}", operation, *index,
                       fingerprint, cause);
  }
  return fmt::format("rkcqf.CQF.{}: Failed to insert hash {}: {}", operation, fingerprint, cause);
}

std::string error_code_text(int code) { return fmt::format("error code {}", code); }

// Checks a text field before it is stored: shorter than `capacity` bytes, no NUL byte.
CqfStatus check_text_field(const char* operation, std::string_view text, size_t capacity,
                           const char* too_long) {
  // Accepts at most capacity - 1 bytes. A NUL is refused because the text reaches the filter as a
  // C string, which would end there; its position is reported.
  if (text.size() >= capacity) return util::Fail(fmt::format("rkcqf.CQF.{}: {}", operation, too_long));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return util::Fail(fmt::format(
        "rkcqf.CQF.{}: Failed to create CString: nul byte found in provided data at position: {}", operation, nul));
  }
  return util::Ok{};
}

}  // namespace

std::string bytes_to_string(std::string_view bytes) {
  // Fixed-width fields are cut at their first NUL before the UTF-8 repair.
  auto nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return util::to_valid_utf8(bytes);
}

CQF::~CQF() { drop(); }

CQF::CQF(CQF&& other) noexcept
    : file_path_(std::move(other.file_path_)),
      modified_(other.modified_),
      auto_resized_(other.auto_resized_),
      inner_(other.inner_) {
  // The handle is copied, not duplicated, so the source is emptied and its path and flags cleared,
  // leaving a single owner.
  other.file_path_.reset();
  other.modified_ = other.auto_resized_ = false;
  other.inner_ = QF{};
}

CQF& CQF::operator=(CQF&& other) noexcept {
  if (this != &other) {
    // Writes back and frees this object's own filter first; the self-check keeps a self-move from
    // freeing the filter it would then take.
    drop();
    file_path_ = std::move(other.file_path_);
    modified_ = other.modified_;
    auto_resized_ = other.auto_resized_;
    inner_ = other.inner_;
    other.file_path_.reset();
    other.modified_ = other.auto_resized_ = false;
    other.inner_ = QF{};
  }
  return *this;
}

void CQF::write_back() {
  // With no filter, no path or no pending change there is nothing to save, and a file removed
  // since it was opened is not recreated.
  if (!has_filter() || !file_path_ || !(modified_ || auto_resized_)) return;
  if (!path_exists(*file_path_)) return;
  // A failed save is dropped and the flags stay set, so a later write-back tries again.
  if (serialize().ok()) modified_ = auto_resized_ = false;
}

void CQF::drop() noexcept {
  if (!has_filter()) return;
  // drop is noexcept and runs in the destructor, so nothing may escape it.
  try {
    write_back();
  } catch (...) {
    // A failed write-back at the end of life is dropped, as any other write-back failure.
  }
  qf_free(&inner_);
  inner_ = QF{};
  file_path_.reset();
  modified_ = auto_resized_ = false;
}

CqfResult<CQF> CQF::create(uint64_t log2_or_nslots, uint64_t key_bits, uint64_t value_bits) {
  uint64_t nslots = 0;
  // Values up to 255 are the log2 of the slot count, larger ones the slot count itself. Examples:
  // 12 gives 4096 slots; 256 gives 256 slots; 300 fails, not being a power of two; 63 fails by the
  // check below.
  if (log2_or_nslots <= 255) {
    if (log2_or_nslots >= 63) {
      return util::Fail(CqfError::of_value(
          fmt::format("rkcqf.CQF.new: log2 of the slot count ({}) must be below 63", log2_or_nslots)));
    }
    nslots = 1ULL << log2_or_nslots;
  } else {
    if ((log2_or_nslots & (log2_or_nslots - 1)) != 0) {
      return util::Fail(CqfError::of_value("nslots must be a power of 2 when >= 256"));
    }
    nslots = log2_or_nslots;
  }
  CQF cqf;
  try {
    qf_malloc(&cqf.inner_, nslots, key_bits, value_bits, QF_HASH_NONE, kSeed);
    qf_reset(&cqf.inner_);
  } catch (const QfError& e) {
    // The widths or the slot count the caller asked for (or a filter too large to allocate).
    return util::Fail(CqfError::of_value(e.what()));
  }
  return cqf;
}

uint64_t CQF::calculate_log2_ceiling(uint64_t n) {
  // Adds a tenth, clamps into uint64_t (the constant is 2^64), and returns one more than the bit
  // width. Examples: n = 1000 gives 1100, below 2048, so 12; n = 2000 gives 2200, bit width 12, so
  // 13; n = 0 gives 12.
  const double scaled = std::round(static_cast<double>(n) * 1.1);
  uint64_t c = 0;
  if (scaled <= 0) {
    c = 0;
  } else if (scaled >= 18446744073709551616.0) {
    c = UINT64_MAX;
  } else {
    c = static_cast<uint64_t>(scaled);
  }
  if (c < 2048) return 12;
  return static_cast<uint64_t>(std::bit_width(c)) + 1;
}

template <class Insert>
CqfStatus CQF::insert_in_list_order(const char* operation, std::span<const uint64_t> reported, Insert insert) {
  // Stops at the first failure, naming its index and its value from reported; earlier insertions
  // stay in the filter.
  for (size_t i = 0; i < reported.size(); ++i) {
    int ret = 0;
    try {
      ret = insert(i);
    } catch (const QfError& e) {
      return util::Fail(insert_failure(operation, i, reported[i], e.what()));
    }
    if (ret < 0) return util::Fail(insert_failure(operation, i, reported[i], error_code_text(ret)));
  }
  return util::Ok{};
}

CqfResult<CQF> CQF::new_from_hashlist(const std::string& path, uint64_t key_bits,
                                      uint64_t value_bits,
                                      std::span<const uint64_t> fingerprints) {
  // The file name must exist before the first save; an existing index is replaced atomically by
  // that save, so it is never deleted or truncated here (a crash in between keeps the old one).
  if (path.find('\0') != std::string::npos) return util::Fail(std::string(kNulInPath));
  struct stat st {};
  // An existing directory fails with EISDIR's message; a missing file is created empty and closed
  // at once.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::Fail(os_error(EISDIR));
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return util::Fail(os_error(errno));
    ::close(fd);
  }

  const uint64_t log2 = calculate_log2_ceiling(fingerprints.size());
  // Widths below kMinKeyBits are raised to it; the mask keeps all 64 bits when the caller asked
  // for 64 or more, else the low k bits.
  const uint64_t k = key_bits < kMinKeyBits ? kMinKeyBits : key_bits;
  const uint64_t mask = key_bits >= 64 ? ~0ULL : key_mask(k);

  // A filter's content does not depend on the order of its insertions, and inserting in about
  // key order walks the table once instead of jumping around it. So the fingerprints go in that
  // order first; only if that fails somewhere are they inserted again, in list order, into a fresh
  // filter, so that the error names the same fingerprint and the file gets the same prefix.
  auto made = create(log2, k, value_bits);
  if (!made) return util::Fail(std::move(made.error()));
  CQF cqf = std::move(made).value();
  // A failed sorted pass leaves a filter with no path yet, so the move assignment below frees it
  // without writing anything.
  if (cqf.has_filter() && cqf.insert_all_sorted(fingerprints, mask)) {
    cqf.file_path_ = path;
    cqf.modified_ = true;
  } else {
    made = create(log2, k, value_bits);
    if (!made) return util::Fail(std::move(made.error()));
    cqf = std::move(made).value();
    cqf.file_path_ = path;
    cqf.modified_ = true;
    if (!cqf.has_filter()) {
      return util::Fail(std::string("rkcqf.CQF.new_from_hashlist: Failed to initialize CQF metadata"));
    }
    // Errors in this pass show the masked value, not the caller's fingerprint.
    std::vector<uint64_t> masked(fingerprints.size());
    for (size_t i = 0; i < masked.size(); ++i) masked[i] = fingerprints[i] & mask;
    auto inserted = cqf.insert_in_list_order("new_from_hashlist", masked, [&](size_t i) {
      return qf_insert(&cqf.inner_, masked[i], 0, 1, kFlags);
    });
    if (!inserted) return util::Fail(std::move(inserted.error()));
  }
  // Both n-mer counts start at the number of fingerprints given, duplicates included, narrowed to
  // 32 bits.
  const auto n = static_cast<uint32_t>(fingerprints.size());
  qf_set_dqz_nmers_pri(&cqf.inner_, n);
  qf_set_dqz_nmers_ext(&cqf.inner_, n);
  cqf.modified_ = true;
  // The object name is the path, checked against the field width; a failure here or in the save
  // returns an error, though the file already exists.
  if (auto r = cqf.set_dqz_objname(path); !r) return util::Fail(std::move(r.error()));
  if (auto r = cqf.serialize(); !r) return util::Fail(std::move(r.error()));
  return cqf;
}

bool CQF::insert_all_sorted(std::span<const uint64_t> fingerprints, uint64_t mask) {
  std::vector<uint64_t> keys(fingerprints.size());
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = fingerprints[i] & mask;
  group_by_high_bits(keys);
  // The slot count before the pass; a different count afterwards means the filter grew.
  const uint64_t nslots = inner_.metadata->nslots;
  try {
    for (uint64_t key : keys)
      if (qf_insert(&inner_, key, 0, 1, kFlags) < 0) return false;
  } catch (const QfError&) {
    return false;
  }
  // List order gives the same filter unless it would have grown on the way: growth comes from a
  // high load before an insertion, a full table, or a slot placed far from its home slot. None
  // happened in list order when, at the end, the load is below the threshold, the table did not
  // grow here and no run ends farther from its home slot than the growth distance (slots only
  // ever move away from their home slots, so no insertion placed one farther than that).
  return inner_.metadata->nslots == nslots &&
         static_cast<double>(inner_.metadata->noccupied_slots) < QF_RESIZE_LOAD * static_cast<double>(nslots) &&
         qf_max_run_distance(&inner_) <= static_cast<uint64_t>(QF_RESIZE_DISTANCE);
}

CqfStatus CQF::use_file(const std::string& path) {
  if (!path_exists(path)) return util::Fail(fmt::format("File does not exist: {}", path));
  // Write the current content back before loading, so that reopening the same file sees it.
  write_back();
  // Loading into a separate object leaves *this untouched when deserialising fails; the move
  // assignment then frees the old filter.
  CQF loaded;
  try {
    qf_deserialize(&loaded.inner_, path.c_str());
  } catch (const QfError& e) {
    return util::Fail(std::string(e.what()));
  }
  qf_set_auto_resize_count(&loaded.inner_, kAutoResizeAfterOpen);
  loaded.file_path_ = path;
  loaded.modified_ = false;
  loaded.auto_resized_ = false;
  *this = std::move(loaded);
  return util::Ok{};
}

int CQF::insert_raw(uint64_t fingerprint) {
  // Masks to the filter's own key width, dropping the bits above it.
  const uint64_t key = fingerprint & key_mask(inner_.metadata->key_bits);
  // A decrease of the auto_resize counter across the insertion is taken as growth.
  const int32_t before = inner_.metadata->auto_resize;
  const int ret = qf_insert(&inner_, key, 0, 1, kFlags);
  // Set even when the insertion fails.
  modified_ = true;
  if (inner_.metadata->auto_resize < before) auto_resized_ = true;
  return ret;
}

CqfStatus CQF::insert(uint64_t fingerprint) {
  if (!has_filter()) {
    detail::print_err("Warning: runtimedata is null when checking auto_resize\n");
    return util::Fail(std::string("rkcqf.CQF.insert: CQF holds no filter"));
  }
  try {
    if (int ret = insert_raw(fingerprint); ret < 0)
      return util::Fail(insert_failure("insert", std::nullopt, fingerprint, error_code_text(ret)));
  } catch (const QfError& e) {
    return util::Fail(fmt::format("rkcqf.CQF.insert: {}", e.what()));
  }
  return util::Ok{};
}

CqfResult<uint64_t> CQF::count_key(uint64_t key, uint64_t value) const {
  if (!has_filter()) return util::Fail(std::string("rkcqf.CQF.count_key: CQF holds no filter"));
  try {
    return qf_count_key_value(&inner_, key, value, kFlags);
  } catch (const QfError& e) {
    return util::Fail(fmt::format("rkcqf.CQF.count_key: {}", e.what()));
  }
}

CqfStatus CQF::require_file(const char* operation) const {
  if (!file_path_) {
    return util::Fail(fmt::format("rkcqf.CQF.{}: No CQF file associated{}", operation, kOpenHint));
  }
  return util::Ok{};
}

CqfStatus CQF::require_metadata(const char* operation) const {
  // The file is checked first, so a filter without a path reports the missing file, not the
  // metadata.
  if (auto r = require_file(operation); !r) return r;
  if (!has_filter()) return util::Fail(fmt::format("rkcqf.CQF.{}: CQF metadata is null", operation));
  return util::Ok{};
}

CqfResult<uint64_t> CQF::append_hashlist(std::span<const uint64_t> fingerprints) {
  if (auto r = require_file("append_hashlist"); !r) return util::Fail(std::move(r.error()));
  if (!has_filter()) {
    return util::Fail(std::string("rkcqf.CQF.append_hashlist: CQF holds no filter"));
  }
  // Fingerprints go in unmasked; insert_raw masks each one.
  auto inserted = insert_in_list_order("append_hashlist", fingerprints,
                                       [&](size_t i) { return insert_raw(fingerprints[i]); });
  if (!inserted) return util::Fail(std::move(inserted.error()));
  // The external count grows by the list's length only after every insertion succeeded; after a
  // failure the inserted part stays but the count does not change. Nothing is saved here.
  const uint32_t n = qf_get_dqz_nmers_ext(&inner_);
  qf_set_dqz_nmers_ext(&inner_, n + static_cast<uint32_t>(fingerprints.size()));
  return static_cast<uint64_t>(fingerprints.size());
}

CqfStatus CQF::serialize() {
  // Checks run in order: path, NUL in the path, file present, filter present. The change flags are
  // left for the caller to clear.
  if (!file_path_) {
    print_out("rkcqf.CQF.serialize: No file path associated with this CQF\n");
    return util::Fail(std::string("Can't serialize: No file path associated with this CQF"));
  }
  if (file_path_->find('\0') != std::string::npos) {
    return util::Fail(fmt::format("Invalid path: {}", kNulInPath));
  }
  if (!path_exists(*file_path_)) {
    return util::Fail(fmt::format("Can't serialize to non-existent file: {}", *file_path_));
  }
  if (!has_filter()) return util::Fail(std::string("rkcqf.CQF.serialize: CQF holds no filter"));
  try {
    qf_serialize(&inner_, file_path_->c_str());
  } catch (const QfError& e) {
    return util::Fail(std::string(e.what()));
  }
  return util::Ok{};
}

bool CQF::close_file() {
  if (!file_path_) {
    print_out("rkcqf.CQF.close_file: CQF has no file_path, nothing to close\n");
    return false;
  }
  // A failed save returns false and keeps path and flags; otherwise the filter stays in memory
  // with no path.
  if ((modified_ || auto_resized_) && path_exists(*file_path_)) {
    if (!serialize()) return false;
  }
  file_path_.reset();
  modified_ = auto_resized_ = false;
  return true;
}

CqfStatus CQF::set_dqz_objname(std::string_view name) {
  if (auto r = require_file("set_dqz_objname"); !r) return r;
  // Checked in the order file, text, metadata. The name is only marked as a change; the record and
  // sha256 setters save at once.
  if (auto r = check_text_field("set_dqz_objname", name, sizeof(quotient_filter_metadata::dqz_objname),
                                "Object name must be 255 characters or less");
      !r)
    return r;
  if (auto r = require_metadata("set_dqz_objname"); !r) return r;
  qf_set_dqz_objname(&inner_, std::string(name).c_str());
  modified_ = true;
  return util::Ok{};
}

CqfStatus CQF::set_dqz_record(std::string_view record) {
  if (auto r = require_file("set_dqz_record"); !r) return r;
  if (auto r = check_text_field("set_dqz_record", record, sizeof(quotient_filter_metadata::dqz_record),
                                "Record must be 79 characters or less");
      !r)
    return r;
  if (auto r = require_metadata("set_dqz_record"); !r) return r;
  qf_set_dqz_record(&inner_, std::string(record).c_str());
  modified_ = true;
  return serialize();
}

CqfStatus CQF::set_dqz_nmers_pri(uint32_t n) {
  // Marks a change without saving.
  if (auto r = require_metadata("set_dqz_nmers_pri"); !r) return r;
  qf_set_dqz_nmers_pri(&inner_, n);
  modified_ = true;
  return util::Ok{};
}

CqfStatus CQF::set_dqz_nmers_ext(uint32_t n) {
  if (auto r = require_metadata("set_dqz_nmers_ext"); !r) return r;
  qf_set_dqz_nmers_ext(&inner_, n);
  modified_ = true;
  return util::Ok{};
}

CqfResult<uint32_t> CQF::get_dqz_nmers_ext() const {
  if (auto r = require_metadata("get_dqz_nmers_ext"); !r) return util::Fail(std::move(r.error()));
  return qf_get_dqz_nmers_ext(&inner_);
}

CqfStatus CQF::set_sha256_pri(std::span<const uint8_t, 32> digest) {
  if (auto r = require_metadata("set_sha256_pri"); !r) return r;
  // The span type fixes the digest at 32 bytes; the change is saved immediately.
  qf_set_sha256_pri(&inner_, digest.data());
  modified_ = true;
  return serialize();
}

CqfStatus CQF::set_sha256_ext(std::span<const uint8_t, 32> digest) {
  if (auto r = require_metadata("set_sha256_ext"); !r) return r;
  qf_set_sha256_ext(&inner_, digest.data());
  modified_ = true;
  return serialize();
}

CqfResult<QFMetadataDump> CQF::dump_metadata() const {
  if (auto r = require_metadata("dump_metadata"); !r) return util::Fail(std::move(r.error()));
  const auto* md = inner_.metadata;
  QFMetadataDump d{};
  d.magic_endian_number = md->magic_endian_number;
  d.hash_mode = md->hash_mode;
  // The dump's reserved field carries the auto_resize counter.
  d.reserved = md->auto_resize;
  d.total_size_in_bytes = md->total_size_in_bytes;
  d.seed = md->seed;
  d.nslots = md->nslots;
  d.xnslots = md->xnslots;
  d.key_bits = md->key_bits;
  d.value_bits = md->value_bits;
  d.key_remainder_bits = md->key_remainder_bits;
  d.bits_per_slot = md->bits_per_slot;
  // The 128-bit range is split into low and high 64-bit halves.
  d.range_low = static_cast<uint64_t>(md->range);
  d.range_high = static_cast<uint64_t>(md->range >> 64);
  d.nblocks = md->nblocks;
  d.nelts = md->nelts;
  d.ndistinct_elts = md->ndistinct_elts;
  d.noccupied_slots = md->noccupied_slots;
  d.dqz_record = bytes_to_string(std::string_view(md->dqz_record, sizeof(md->dqz_record)));
  d.dqz_objname = bytes_to_string(std::string_view(md->dqz_objname, sizeof(md->dqz_objname)));
  d.dqz_nmers_pri = md->dqz_nmers_pri;
  d.dqz_nmers_ext = md->dqz_nmers_ext;
  std::memcpy(d.sha256_pri.data(), md->sha256_pri, 32);
  std::memcpy(d.sha256_ext.data(), md->sha256_ext, 32);
  return d;
}

CqfResult<std::vector<qf_tuple>> CQF::dump_as_tuples() const {
  qf_tuple_array* array = nullptr;
  try {
    array = qf_dump_tuples(&inner_);
  } catch (const QfError& e) {
    return util::Fail(fmt::format("Failed to dump tuples from CQF: {}", e.what()));
  }
  if (array == nullptr) return util::Fail(std::string("Failed to dump tuples from CQF"));
  std::vector<qf_tuple> out;
  out.reserve(array->num_tuples);
  // Tuples with a zero count are dropped; the library's array is freed after copying.
  for (uint64_t i = 0; i < array->num_tuples; ++i) {
    if (array->tuples[i].count != 0) out.push_back(array->tuples[i]);
  }
  qf_free_tuple_array(array);
  return out;
}

CqfStatus CQF::qf_dump() const {
  if (!has_filter()) return util::Fail(std::string("rkcqf.CQF.qf_dump: CQF holds no filter"));
  try {
    index::qf_dump(&inner_);
  } catch (const QfError& e) {
    return util::Fail(fmt::format("rkcqf.CQF.qf_dump: {}", e.what()));
  }
  return util::Ok{};
}

}  // namespace zarvo::index
