/*
 * Writes a filter to an index file, reads one back, and exposes the dqz fields of the metadata
 * record and the two key transforms. qf_serialize writes the record and the block area into a
 * fresh temporary file beside the target, syncs it, then renames it over the target, so a reader
 * finds either the old file or the complete new one. qf_deserialize checks the header's first
 * word, then recomputes every derived field of the record with check_record before allocating
 * anything. It then reads the block area into a buffer laid out like qf_malloc's, with its own
 * runtime data and locks. Descriptors are held by Fd, so every early exit, including a throw,
 * closes them.
 */
#include "index/qf_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

#include "index/qf_internal.hpp"

namespace zarvo::index {

using detail::fail;
using detail::fail_errno;

namespace {

// Owns one descriptor and closes it when the scope ends; a negative value means there is nothing
// to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error shows up here).
  int close() {
    int fd = fd_;
    // Cleared first, so the destructor never closes the descriptor a second time, whatever ::close
    // returns.
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Writes in chunks of at most 1 GiB, resumes after partial writes and retries on EINTR. Any other
// error returns false, with errno as write left it.
bool write_all(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size > (1ULL << 30) ? (1ULL << 30) : size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on error or end of file (errno 0 at end of file).
bool read_all(int fd, uint8_t* data, uint64_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size > (1ULL << 30) ? (1ULL << 30) : size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // End of file is marked with errno 0, so callers print "unexpected end of file" rather than
      // a stale error text.
      errno = 0;
      return false;
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// "idx/a.cqf" gives "idx", "a.cqf" gives "." and "/a.cqf" gives "/". The temporary file goes
// there, so the rename stays within one directory.
std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a fresh temporary file in `dir` (mode 0666 before the umask); returns its descriptor.
int create_temporary(const std::string& dir, std::string& name) {
  // The name combines the process id, a process-wide counter and 32 random bits, so threads and
  // processes writing to one directory pick different names.
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = fmt::format("{}/.rkcqf-{:x}-{:x}-{:x}.tmp", dir, static_cast<unsigned>(::getpid()),
                       counter.fetch_add(1), rng() & 0xffffffffULL);
    // O_EXCL makes open fail on an existing name rather than reuse that file. Only EEXIST leads to
    // another attempt; any other failure returns -1 with errno from open.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // After 100 names that were all taken, the failure is reported as EEXIST.
  errno = EEXIST;
  return -1;
}

std::string invalid(const char* filename, const std::string& what) {
  return fmt::format("Can't read the CQF. Invalid metadata in {}: {}", filename, what);
}

// Checks that the record describes a table this file can hold; returns an error text or "".
std::string check_record(const quotient_filter_metadata& md, const char* filename,
                         uint64_t file_size) {
  // Each derived field is recomputed the way qf_init computes it and then compared. A record
  // qf_init could not have produced is rejected before any of its sizes drives an allocation.
  if (md.nslots == 0 || (md.nslots & (md.nslots - 1)) != 0) {
    return invalid(filename, fmt::format("nslots ({}) is not a power of 2", md.nslots));
  }
  // Bounds nslots before the square root and the sums below.
  if (md.nslots > (1ULL << 62)) return invalid(filename, fmt::format("nslots ({}) too large", md.nslots));
  const uint64_t xnslots =
      md.nslots + static_cast<uint64_t>(10.0 * std::sqrt(static_cast<double>(md.nslots)));
  if (md.xnslots != xnslots) {
    return invalid(filename, fmt::format("xnslots ({}) does not match nslots ({})", md.xnslots,
                                         md.nslots));
  }
  // (xnslots + 63) / 64 rounds up the same way qf_init computes nblocks.
  if (md.nblocks != (xnslots + 63) / 64) {
    return invalid(filename, fmt::format("nblocks ({}) does not match xnslots ({})", md.nblocks,
                                         md.xnslots));
  }
  if (md.bits_per_slot < 2 || md.bits_per_slot > 64) {
    return invalid(filename, fmt::format("bits_per_slot ({}) must be between 2 and 64",
                                         md.bits_per_slot));
  }
  // nslots is by now a nonzero power of two, so its trailing-zero count is its log2.
  const uint64_t log2 = static_cast<uint64_t>(__builtin_ctzll(md.nslots));
  const uint64_t krb = md.key_bits > log2 ? md.key_bits - log2 : 0;
  // A count below 2 is rejected even when it matches, because qf_init refuses that geometry.
  if (md.key_remainder_bits != krb || krb < 2) {
    return invalid(filename, fmt::format("key_remainder_bits ({}) does not match key_bits ({})",
                                         md.key_remainder_bits, md.key_bits));
  }
  // Checked before the sum below (which could wrap into range) and the shift of range (which
  // must stay below 128 bits).
  if (md.key_remainder_bits > 64 || md.value_bits > 64) {
    return invalid(filename, fmt::format("key_remainder_bits ({}) and value_bits ({}) must each fit "
                                         "in a 64-bit slot",
                                         md.key_remainder_bits, md.value_bits));
  }
  if (md.bits_per_slot != md.key_remainder_bits + md.value_bits) {
    return invalid(filename,
                   fmt::format("bits_per_slot ({}) is not key_remainder_bits + value_bits",
                               md.bits_per_slot));
  }
  // Example: nslots 1024 with 10 remainder bits requires a range of 2^20.
  if (md.range != (static_cast<unsigned __int128>(md.nslots) << md.key_remainder_bits)) {
    return invalid(filename, "range does not match nslots and key_remainder_bits");
  }
  // bits_per_slot is at most 64 by this point. For 21 blocks of 18-bit slots, the area must be 21
  // * 161 = 3381 bytes.
  const uint64_t block_area = md.nblocks * (QF_BLOCK_HEADER_BYTES + 8 * md.bits_per_slot);
  if (md.total_size_in_bytes != block_area) {
    return invalid(filename, fmt::format("total_size_in_bytes ({}) is not nblocks x block size ({})",
                                         md.total_size_in_bytes, block_area));
  }
  const uint64_t expected = QF_METADATA_BYTES + block_area;
  // A short file gets the read-failure wording and a long one the invalid-metadata wording. With
  // the example geometry, the file must be exactly 3925 bytes.
  if (file_size < expected) {
    return fmt::format("Couldn't read metadata from file.: the file has {} bytes, expected {}",
                       file_size, expected);
  }
  if (file_size > expected) {
    return invalid(filename, fmt::format("the file has {} bytes, expected {}", file_size, expected));
  }
  // An empty text means the record passed every check.
  return {};
}

// field_size must be at least 1. The whole field is written, so nothing of its earlier contents
// survives, and its last byte is always NUL. The source is read no further than field_size - 1
// bytes, so even a source field without a terminator is bounded.
void copy_text(char* field, size_t field_size, const char* text) {
  // Up to field_size - 1 characters, stopping at the first NUL, the rest NUL.
  size_t n = 0;
  while (n < field_size - 1 && text[n] != '\0') ++n;
  std::memcpy(field, text, n);
  std::memset(field + n, 0, field_size - n);
}

}  // namespace

// The file holds the record followed by the block area, byte for byte as in memory; the 8 slack
// bytes after the blocks are not written.
uint64_t qf_serialize(const QF* qf, const char* filename) {
  const auto* md = qf->metadata;
  const std::string target(filename);
  std::string temp;
  Fd fd(create_temporary(directory_of(target), temp));
  if (fd.get() < 0) fail_errno("Error opening file for serializing.", errno);
  // Once the temporary exists, each failure removes it before throwing. If the descriptor is still
  // open, Fd closes it during unwinding.
  auto abandon = [&](const char* what, int err) {
    ::unlink(temp.c_str());
    fail_errno(what, err);
  };
  // Replacing a file keeps its permission bits.
  struct stat st {};
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits. When the target is
  // missing or is not a regular file, the temporary keeps the mode it was created with.
  if (::stat(filename, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), st.st_mode & 07777);

  // The padding bytes go out as zeros whatever memory holds.
  quotient_filter_metadata header;
  // Copied into a local, so the live record is left unmodified.
  std::memcpy(&header, md, sizeof(header));
  header.padding0 = 0;
  std::memset(header.padding1, 0, sizeof(header.padding1));
  if (!write_all(fd.get(), reinterpret_cast<const uint8_t*>(&header), sizeof(header)) ||
      !write_all(fd.get(), reinterpret_cast<const uint8_t*>(qf->blocks), md->total_size_in_bytes)) {
    abandon("Error writing file for serializing.", errno);
  }
  // Synced before the rename, so the contents reach the disk before the name moves to them.
  if (::fsync(fd.get()) != 0) abandon("Error writing file for serializing.", errno);
  if (fd.close() != 0) abandon("Error writing file for serializing.", errno);
  // rename replaces the target in one step; until it does, any old file stays whole.
  if (::rename(temp.c_str(), filename) != 0) abandon("Error replacing file for serializing.", errno);
  return QF_METADATA_BYTES + md->total_size_in_bytes;
}

uint64_t qf_deserialize(QF* qf, const char* filename) {
  // Keeps the path within f_info.filepath together with its NUL, so at most 255 characters.
  if (std::strlen(filename) + 1 > QF_FILEPATH_BYTES) {
    fail(fmt::format("Filename must be less than {} characters.", QF_FILEPATH_BYTES));
  }
  Fd fd(::open(filename, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("Error opening file for deserializing.", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("Error opening file for deserializing.", errno);
  // A directory, device or other non-regular file is reported as EISDIR.
  if (!S_ISREG(st.st_mode)) fail_errno("Error opening file for deserializing.", EISDIR);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  quotient_filter_metadata header;
  // Checked before reading, so a short file gets a size message rather than an end-of-file one.
  if (file_size < QF_METADATA_BYTES) {
    fail(fmt::format("Couldn't read metadata from file.: the file has {} bytes, fewer than {}",
                     file_size, QF_METADATA_BYTES));
  }
  if (!read_all(fd.get(), reinterpret_cast<uint8_t*>(&header), sizeof(header))) {
    int err = errno;
    fail(fmt::format("Couldn't read metadata from file.: {}",
                     err == 0 ? "unexpected end of file" : std::strerror(err)));
  }
  // A byte-swapped magic word means the file was written on a machine of the other byte order. It
  // gets its own message before the general magic check.
  if (header.magic_endian_number == __builtin_bswap64(QF_MAGIC)) {
    detail::print_err("Can't read the CQF. It was written on a different endian machine.\n");
    throw QfError("Can't read the CQF. It was written on a different endian machine.");
  }
  if (header.magic_endian_number != QF_MAGIC) {
    // Any other first word: not an index file at all (a catalogue, a text file, a truncated copy).
    fail(fmt::format("Can't read the CQF. {} is not an index file (it does not start with an index header).",
                     filename));
  }
  // The file size is fully checked here, so the block read below expects exactly the remaining
  // bytes.
  if (std::string problem = check_record(header, filename, file_size); !problem.empty()) {
    fail(problem);
  }
  // A loaded filter starts with growth not counted, whatever counter the file held.
  header.auto_resize = -1;

  auto* rt = static_cast<quotient_filter_runtime_data*>(std::calloc(1, sizeof(quotient_filter_runtime_data)));
  if (rt == nullptr) fail_errno("Couldn't allocate memory for runtime data.", errno);
  detail::note_allocated(rt);
  copy_text(rt->f_info.filepath, sizeof(rt->f_info.filepath), filename);
  // The path is kept, but the file is not held open; Fd closes it on return.
  rt->f_info.fd = -1;
  rt->metadata_lock = 0;
  rt->num_locks = header.xnslots / QF_SLOTS_PER_LOCK + 2;
  rt->locks = static_cast<int*>(std::calloc(rt->num_locks, sizeof(int)));
  // On each failure, earlier allocations are undone in reverse order. The handle is assigned only
  // at the end, so a failed load leaves it as it was.
  if (rt->locks == nullptr) {
    int err = errno;
    std::free(rt);
    fail_errno("Couldn't allocate memory for runtime locks.", err);
  }
  detail::note_allocated(rt->locks);
  // 8 bytes of slack after the block area, as for a new filter.
  auto* buffer = static_cast<uint8_t*>(std::calloc(QF_METADATA_BYTES + header.total_size_in_bytes + 8, 1));
  if (buffer == nullptr) {
    int err = errno;
    std::free(rt->locks);
    std::free(rt);
    fail_errno("Couldn't allocate memory for metadata.", err);
  }
  detail::note_allocated(buffer);
  std::memcpy(buffer, &header, sizeof(header));
  // The descriptor already stands just past the 544-byte header, so this reads exactly the block
  // area.
  if (!read_all(fd.get(), buffer + QF_METADATA_BYTES, header.total_size_in_bytes)) {
    int err = errno;
    std::free(buffer);
    std::free(rt->locks);
    std::free(rt);
    fail(fmt::format("Couldn't read metadata from file.: {}",
                     err == 0 ? "unexpected end of file" : std::strerror(err)));
  }
  rt->container_resize = qf_resize_malloc;
  qf->runtimedata = rt;
  qf->metadata = reinterpret_cast<quotient_filter_metadata*>(buffer);
  qf->blocks = reinterpret_cast<qfblock*>(buffer + QF_METADATA_BYTES);
  return QF_METADATA_BYTES + header.total_size_in_bytes;
}

// dest must hold 80 bytes; a stored record of 80 characters with no NUL comes back as 79.
void qf_get_dqz_record(const QF* qf, char* dest) {
  copy_text(dest, 80, qf->metadata->dqz_record);
  dest[79] = '\0';
}
// A longer text is cut to 79 characters.
void qf_set_dqz_record(QF* qf, const char* record) {
  copy_text(qf->metadata->dqz_record, sizeof(qf->metadata->dqz_record), record);
}
// dest must hold 256 bytes; a longer name given to the setter is cut to 255 characters.
void qf_get_dqz_objname(const QF* qf, char* dest) {
  copy_text(dest, 256, qf->metadata->dqz_objname);
  dest[255] = '\0';
}
void qf_set_dqz_objname(QF* qf, const char* objname) {
  copy_text(qf->metadata->dqz_objname, sizeof(qf->metadata->dqz_objname), objname);
}
uint32_t qf_get_dqz_nmers_pri(const QF* qf) { return qf->metadata->dqz_nmers_pri; }
uint32_t qf_get_dqz_nmers_ext(const QF* qf) { return qf->metadata->dqz_nmers_ext; }
void qf_set_dqz_nmers_pri(QF* qf, uint32_t n) { qf->metadata->dqz_nmers_pri = n; }
void qf_set_dqz_nmers_ext(QF* qf, uint32_t n) { qf->metadata->dqz_nmers_ext = n; }
// The digest accessors copy 32 raw bytes, not text, so dest and src must hold 32 bytes.
void qf_get_sha256_pri(const QF* qf, uint8_t* dest) { std::memcpy(dest, qf->metadata->sha256_pri, 32); }
void qf_get_sha256_ext(const QF* qf, uint8_t* dest) { std::memcpy(dest, qf->metadata->sha256_ext, 32); }
void qf_set_sha256_pri(QF* qf, const uint8_t* src) { std::memcpy(qf->metadata->sha256_pri, src, 32); }
void qf_set_sha256_ext(QF* qf, const uint8_t* src) { std::memcpy(qf->metadata->sha256_ext, src, 32); }

// Full 8-byte words are read with memcpy, which needs no alignment; on this little-endian target
// each word is read low byte first. A len of zero or less reads no bytes but still mixes len into
// the start value.
uint64_t MurmurHash64A(const void* key, int len, uint32_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* data = static_cast<const uint8_t*>(key);
  const uint64_t length = static_cast<uint64_t>(static_cast<int64_t>(len));
  uint64_t h = static_cast<uint64_t>(seed) ^ (length * m);
  const int words = len > 0 ? len / 8 : 0;
  for (int i = 0; i < words; ++i) {
    uint64_t k;
    std::memcpy(&k, data + 8 * i, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const int tail = len > 0 ? len % 8 : 0;
  // Tail byte i is folded into bits 8i to 8i+7. A 13-byte key gives one word and 5 tail bytes,
  // which fill bits 0 to 39.
  if (tail > 0) {
    const uint8_t* rest = data + 8 * words;
    for (int i = tail - 1; i >= 0; --i) h ^= static_cast<uint64_t>(rest[i]) << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// The QF_HASH_INVERTIBLE transform. Every step that can carry bits upward is masked, and the
// others only shift right, so the result stays within `mask`.
uint64_t hash_64(uint64_t key, uint64_t mask) {
  key = ((key << 21) - key - 1) & mask;
  key = key ^ (key >> 24);
  key = (key * 265) & mask;
  key = key ^ (key >> 14);
  key = (key * 21) & mask;
  key = key ^ (key >> 28);
  key = (key + (key << 31)) & mask;
  return key;
}

}  // namespace zarvo::index
