// libFuzzer target: loading index files.
//
// The input is the whole file. It is written to a temporary file and loaded the two ways callers
// load an index: qf_deserialize into a bare handle, and CQF::use_file. Whatever the bytes, loading
// must end in a filter or a clean error (QfError / an error value). A loaded filter is then used
// the way callers use one: counting keys, iterating, dumping tuples, the metadata and the table,
// inserting a few keys (single and counted) and saving. Checks:
//   - a saved filter loads back with the same record (apart from the run-time resize counter) and
//     the same block area, byte for byte;
//   - the iterator only moves forward;
//   - no exception other than QfError leaves the core, no CQF operation throws at all.
//
// Seeds: with INDEX_FUZZ_WRITE_SEEDS=<dir> the target writes a few small valid index files
// (64 slots) to <dir> and exits; fuzz/seeds/index holds them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "index/cqf.hpp"
#include "index/qf.hpp"
#include "index/qf_file.hpp"

using namespace zarvo::index;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "index_load_fuzz: %s\n", what);
  std::abort();
}

std::string g_dir;

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Keys derived from the input: stored keys found by the iterator plus a few arbitrary ones.
std::vector<uint64_t> probe_keys(const uint8_t* data, size_t size, const std::vector<qf_tuple>& seen) {
  std::vector<uint64_t> keys;
  for (size_t i = 0; i < seen.size() && i < 16; ++i) keys.push_back(seen[i].key);
  uint64_t h = size;
  for (size_t i = 0; i < size; i += 61) h = mix(h ^ data[i]);
  for (int i = 0; i < 8; ++i) keys.push_back(h = mix(h + static_cast<uint64_t>(i)));
  keys.push_back(0);
  keys.push_back(~0ULL);
  return keys;
}

// Iterates the whole table with a bound on the steps; returns what it saw.
std::vector<qf_tuple> iterate(const QF* qf) {
  std::vector<qf_tuple> out;
  QFi it;
  if (qf_iterator_from_position(qf, &it, 0) < 0 && qfi_end(&it)) return out;
  const uint64_t bound = qf->metadata->xnslots + 2;
  uint64_t last = 0;
  for (uint64_t step = 0; step < bound && !qfi_end(&it); ++step) {
    if (step > 0 && it.current <= last) fail("iterator did not move forward");
    last = it.current;
    qf_tuple t{};
    if (qfi_get_hash(&it, &t.key, &t.value, &t.count) < 0) break;
    out.push_back(t);
    if (qfi_next(&it) < 0) break;
  }
  return out;
}

std::vector<uint8_t> image(const QF* qf) {
  std::vector<uint8_t> out(QF_METADATA_BYTES + qf->metadata->total_size_in_bytes);
  std::memcpy(out.data(), qf->metadata, QF_METADATA_BYTES);
  std::memcpy(out.data() + QF_METADATA_BYTES, qf->blocks, qf->metadata->total_size_in_bytes);
  // Not part of the comparison: the run-time resize counter and the padding.
  auto* md = reinterpret_cast<quotient_filter_metadata*>(out.data());
  md->auto_resize = 0;
  md->padding0 = 0;
  std::memset(md->padding1, 0, sizeof(md->padding1));
  return out;
}

// Saves `qf` to `path` and loads it back; the two must agree byte for byte.
void check_round_trip(const QF* qf, const std::string& path) {
  try {
    qf_serialize(qf, path.c_str());
  } catch (const QfError&) {
    return;
  }
  QF back{};
  try {
    qf_deserialize(&back, path.c_str());
  } catch (const QfError&) {
    fail("a saved filter does not load");
  }
  if (image(qf) != image(&back)) fail("a saved filter loads back different");
  qf_free(&back);
}

// The bare core path.
void exercise_core(const uint8_t* data, size_t size, const std::string& in) {
  QF qf{};
  try {
    qf_deserialize(&qf, in.c_str());
  } catch (const QfError&) {
    if (qf.metadata != nullptr) fail("a failed load left a filter in the handle");
    return;
  }
  try {
    std::vector<qf_tuple> seen = iterate(&qf);
    for (uint64_t k : probe_keys(data, size, seen)) {
      (void)qf_count_key_value(&qf, k, 0, CQF::kFlags);
      (void)qf_count_key_value(&qf, k, k >> 7, CQF::kFlags | QF_FLAG_KEY_IS_HASH);
    }
    if (qf_tuple_array* a = qf_dump_tuples(&qf)) qf_free_tuple_array(a);
    (void)qf_get_num_distinct_key_value_pairs(&qf);
    (void)qf_get_num_occupied_slots(&qf);
    check_round_trip(&qf, g_dir + "/core-out.ccqf");
    uint64_t h = mix(size);
    for (int i = 0; i < 4; ++i) {
      h = mix(h + static_cast<uint64_t>(i));
      (void)qf_insert(&qf, h, h >> 40, i == 3 ? 1000 : 1, CQF::kFlags);
    }
    (void)iterate(&qf);
    check_round_trip(&qf, g_dir + "/core-out.ccqf");
  } catch (const QfError&) {
    // A corrupt table may stop an operation; the handle must still be released cleanly.
  }
  qf_free(&qf);
}

// The wrapper path, as the Python module uses it.
void exercise_cqf(const uint8_t* data, size_t size, const std::string& in) {
  CQF cqf;
  if (!cqf.use_file(in)) {
    if (cqf.has_filter()) fail("a failed use_file left a filter");
    return;
  }
  std::vector<qf_tuple> seen;
  if (auto t = cqf.dump_as_tuples()) seen = std::move(t).value();
  for (uint64_t k : probe_keys(data, size, seen)) (void)cqf.count_key(k, 0);
  (void)cqf.dump_metadata();
  (void)cqf.qf_dump();
  (void)cqf.get_dqz_nmers_ext();
  uint64_t h = mix(size + 1);
  std::vector<uint64_t> more;
  for (int i = 0; i < 4; ++i) more.push_back(h = mix(h));
  (void)cqf.insert(more[0]);
  (void)cqf.append_hashlist(more);
  (void)cqf.dump_as_tuples();
  // Save under another name and switch to it (use_file writes the changed content back first).
  const std::string out = g_dir + "/cqf-out.ccqf";
  try {
    qf_serialize(&cqf.inner(), out.c_str());
  } catch (const QfError&) {
    return;
  }
  if (!cqf.use_file(out)) fail("use_file of a saved filter failed");
  (void)cqf.dump_as_tuples();
  (void)cqf.close_file();
}

void write_seeds(const char* dir) {
  struct Seed {
    const char* name;
    uint64_t key_bits, value_bits;
    qf_hashmode mode;
  };
  const Seed seeds[] = {{"counts16", 16, 0, QF_HASH_NONE},
                        {"values20", 20, 4, QF_HASH_NONE},
                        {"invertible16", 16, 0, QF_HASH_INVERTIBLE}};
  uint64_t h = 7;
  for (const Seed& s : seeds) {
    QF qf{};
    qf_malloc(&qf, 64, s.key_bits, s.value_bits, s.mode, CQF::kSeed);
    const uint64_t mask = (1ULL << s.key_bits) - 1;
    // Singles, pairs, triples and extended counters, remainder 0 included, some runs shifted.
    for (int i = 0; i < 36; ++i) {
      h = mix(h + static_cast<uint64_t>(i));
      const uint64_t key = i < 4 ? static_cast<uint64_t>(i) << 10 : h & mask;
      const uint64_t count = i % 9 == 0 ? 300 : static_cast<uint64_t>(i % 4 + 1);
      qf_insert(&qf, key, (h >> 32) & ((1ULL << s.value_bits) - 1), count, CQF::kFlags);
    }
    qf_set_dqz_record(&qf, "seed record");
    qf_set_dqz_objname(&qf, s.name);
    qf_set_dqz_nmers_pri(&qf, 36);
    qf_set_dqz_nmers_ext(&qf, 40);
    qf_serialize(&qf, (std::string(dir) + "/" + s.name).c_str());
    qf_free(&qf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("INDEX_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/index_fuzz-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail("cannot create a temporary directory");
  g_dir = buf.data();
  std::atexit([] {
    for (const char* name : {"/in.ccqf", "/core-out.ccqf", "/cqf-out.ccqf"}) {
      ::unlink((g_dir + name).c_str());
    }
    ::rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = g_dir + "/in.ccqf";
  if (!write_file(in, data, size)) fail("cannot write the input file");
  try {
    exercise_core(data, size, in);
    // The core path may have left the file alone or not; start again from the input.
    if (!write_file(in, data, size)) fail("cannot write the input file");
    exercise_cqf(data, size, in);
  } catch (const QfError&) {
    fail("QfError escaped a CQF operation");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_load_fuzz: exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
