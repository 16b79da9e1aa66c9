// Index file layout, save/load, the dqz accessors and the two key transforms.
#include <algorithm>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "index/qf.hpp"
#include "index/qf_file.hpp"

using namespace zarvo::index;
namespace fs = std::filesystem;

namespace {

// Reads the whole file into memory. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // trunc makes the new bytes replace the file entirely, so no leftover tail from longer old
  // contents remains.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process id, so separate test processes do not share it.
    // Tests within one process reuse it, and TearDown removes it after each test.
    dir_ = fs::temp_directory_path() / ("qf_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path dir_;
};

// Unlike the core tests' helper, this one does not check qf_malloc. The default constructor leaves
// an empty handle for qf_deserialize to fill, and qf_free runs in either case.
struct Filter {
  QF qf{};
  Filter(uint64_t nslots, uint64_t key_bits, uint64_t value_bits) {
    qf_malloc(&qf, nslots, key_bits, value_bits, QF_HASH_NONE, 0xA7B4C9D2);
  }
  Filter() = default;
  ~Filter() { qf_free(&qf); }
};

using FileTest = TempDir;

TEST_F(FileTest, NewFilterSavedAtOnceHasTheDocumentedLayout) {
  Filter f(4096, 32, 12);
  const auto p = path("new.ccqf");
  const uint64_t written = qf_serialize(&f.qf, p.c_str());
  // 20 remainder bits plus 12 value bits give 32-bit slots, so each block takes 17 + 256 = 273
  // bytes.
  const uint64_t block = 17 + 8 * f.qf.metadata->bits_per_slot;
  EXPECT_EQ(written, 544 + f.qf.metadata->nblocks * block);
  auto bytes = read_bytes(p);
  ASSERT_EQ(bytes.size(), written);
  const std::vector<uint8_t> magic{0x44, 0xD3, 0x8A, 0x3D, 0x53, 0xC5, 0x23, 0x0E};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), magic);
  // In a new filter, bytes 128..535 hold the unset text, count and digest fields, so all of them
  // must be zero.
  for (size_t i = 128; i < 536; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  // nslots at 32, nblocks at 96, range split at 80/88, auto_resize -1 at 12.
  uint64_t nslots, nblocks, range_lo, range_hi;
  int32_t auto_resize;
  std::memcpy(&nslots, &bytes[32], 8);
  std::memcpy(&nblocks, &bytes[96], 8);
  std::memcpy(&range_lo, &bytes[80], 8);
  std::memcpy(&range_hi, &bytes[88], 8);
  std::memcpy(&auto_resize, &bytes[12], 4);
  EXPECT_EQ(nslots, 4096u);
  EXPECT_EQ(nblocks, f.qf.metadata->nblocks);
  // The 128-bit range is stored low half first: 2^32 at offset 80 and 0 at offset 88.
  EXPECT_EQ(range_lo, 1ULL << 32);
  EXPECT_EQ(range_hi, 0u);
  EXPECT_EQ(auto_resize, -1);
  // No temporary file is left next to the index.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, SaveLoadSaveIsIdenticalAndLoadResetsAutoResize) {
  Filter f(256, 20, 4);
  // Keys (k * 7919) mod 2^20 carry values k % 16 and counts 1 + k % 5.
  for (uint64_t k = 0; k < 150; ++k) qf_insert(&f.qf, (k * 7919) % (1 << 20), k % 16, 1 + k % 5, QF_FLAG_NO_LOCK);
  qf_set_dqz_record(&f.qf, "record");
  qf_set_auto_resize_count(&f.qf, 7);
  const auto a = path("a.ccqf"), b = path("b.ccqf");
  qf_serialize(&f.qf, a.c_str());
  auto first = read_bytes(a);
  // auto_resize is a 4-byte field at offset 12, and 7 appears in its first byte.
  EXPECT_EQ(first[12], 7);

  Filter g;
  EXPECT_EQ(qf_deserialize(&g.qf, a.c_str()), first.size());
  // Loading resets auto_resize to -1, so the second save has 0xFF in bytes 12..15. Patching those
  // bytes in the first file should make the two files identical.
  EXPECT_EQ(g.qf.metadata->auto_resize, -1);
  // The loaded filter records the path it came from.
  EXPECT_STREQ(g.qf.runtimedata->f_info.filepath, a.c_str());
  qf_serialize(&g.qf, b.c_str());
  auto second = read_bytes(b);
  ASSERT_EQ(second.size(), first.size());
  for (int i = 12; i < 16; ++i) EXPECT_EQ(second[i], 0xFF);
  first[12] = first[13] = first[14] = first[15] = 0xFF;
  EXPECT_EQ(first, second);
  // The loaded filter answers like the original.
  for (uint64_t k = 0; k < 150; ++k) {
    EXPECT_EQ(qf_count_key_value(&g.qf, (k * 7919) % (1 << 20), k % 16, 0),
              qf_count_key_value(&f.qf, (k * 7919) % (1 << 20), k % 16, 0));
  }
}

TEST_F(FileTest, TextFieldsKeepTheirLimits) {
  struct Case {
    size_t length;
    size_t field;  // 80 or 256
    size_t kept;
  };
  // An 80-byte field keeps at most 79 characters plus a terminator, and a 256-byte field keeps
  // 255. Ending the text with 'z' makes the dropped last character visible, since length 80 keeps
  // only 79 'r'.
  for (const Case c : {Case{79, 80, 79}, Case{80, 80, 79}, Case{255, 256, 255}, Case{256, 256, 255}}) {
    Filter f(64, 16, 0);
    std::string text(c.length, 'r');
    text.back() = 'z';
    if (c.field == 80) qf_set_dqz_record(&f.qf, text.c_str());
    else qf_set_dqz_objname(&f.qf, text.c_str());
    const auto p = path("text.ccqf");
    qf_serialize(&f.qf, p.c_str());
    Filter g;
    qf_deserialize(&g.qf, p.c_str());
    // Pre-filling with 'x' means a missing terminator at the field's last byte would be caught.
    std::vector<char> out(c.field, 'x');
    if (c.field == 80) qf_get_dqz_record(&g.qf, out.data());
    else qf_get_dqz_objname(&g.qf, out.data());
    EXPECT_EQ(std::string(out.data()), text.substr(0, c.kept)) << c.length;
    EXPECT_EQ(out[c.field - 1], '\0');
  }
}

TEST_F(FileTest, NumbersAndDigestsRoundTrip) {
  Filter f(64, 16, 0);
  uint8_t pri[32], ext[32];
  for (int i = 0; i < 32; ++i) pri[i] = static_cast<uint8_t>(i), ext[i] = static_cast<uint8_t>(255 - i);
  qf_set_dqz_nmers_pri(&f.qf, 3);
  qf_set_dqz_nmers_ext(&f.qf, 0xFFFFFFFF);
  qf_set_sha256_pri(&f.qf, pri);
  qf_set_sha256_ext(&f.qf, ext);
  const auto p = path("n.ccqf");
  qf_serialize(&f.qf, p.c_str());
  auto bytes = read_bytes(p);
  // The pri count is at offset 464, the ext count at 468, the pri digest at 472..503 and the ext
  // digest at 504..535. These fill the end of the region the layout test found zeroed.
  EXPECT_EQ(bytes[464], 3);
  EXPECT_EQ(bytes[468], 0xFF);
  EXPECT_EQ(std::memcmp(&bytes[472], pri, 32), 0);
  EXPECT_EQ(std::memcmp(&bytes[504], ext, 32), 0);
  Filter g;
  qf_deserialize(&g.qf, p.c_str());
  uint8_t back[32];
  qf_get_sha256_ext(&g.qf, back);
  EXPECT_EQ(std::memcmp(back, ext, 32), 0);
  EXPECT_EQ(qf_get_dqz_nmers_pri(&g.qf), 3u);
  EXPECT_EQ(qf_get_dqz_nmers_ext(&g.qf), 0xFFFFFFFFu);
}

TEST_F(FileTest, SavingReplacesAnExistingFileAndKeepsItsMode) {
  const auto p = path("replace.ccqf");
  // The existing 10000-byte file is larger than the new index. A size equal to the returned count
  // therefore shows the old contents were fully replaced.
  write_bytes(p, std::vector<uint8_t>(10000, 0xAB));
  // Mode 0640 is set before saving so the test can check that the replacement keeps it.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Filter f(64, 16, 0);
  const uint64_t n = qf_serialize(&f.qf, p.c_str());
  EXPECT_EQ(fs::file_size(p), n);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Two writers replacing the same index while a reader loads it: every load sees one whole file.
TEST_F(FileTest, ConcurrentReplacementNeverShowsATornFile) {
  const auto p = path("shared.ccqf");
  Filter a(1024, 24, 0), b(1024, 24, 0);
  // Both filters hold the same keys, at count 1 in a and count 3 in b. Any load must therefore
  // report one of those two counts for a given key.
  for (uint64_t k = 0; k < 600; ++k) qf_insert(&a.qf, k * 27941, 0, 1, QF_FLAG_NO_LOCK);
  for (uint64_t k = 0; k < 600; ++k) qf_insert(&b.qf, k * 27941, 0, 3, QF_FLAG_NO_LOCK);
  qf_serialize(&a.qf, p.c_str());
  std::atomic<bool> stop{false};
  auto writer = [&](const QF* qf) {
    for (int i = 0; i < 30; ++i) qf_serialize(qf, p.c_str());
  };
  // Only the reader thread touches loads and bad, and they are read after join.
  int loads = 0, bad = 0;
  std::thread reader([&] {
    while (!stop) {
      Filter g;
      try {
        qf_deserialize(&g.qf, p.c_str());
        const uint64_t c = qf_count_key_value(&g.qf, 599 * 27941, 0, 0);
        // Any other count, or a load error, means the reader saw a mix of two saves.
        if (c != 1 && c != 3) ++bad;
        ++loads;
      } catch (const QfError&) {
        ++bad;
      }
    }
  });
  std::thread wa(writer, &a.qf), wb(writer, &b.qf);
  wa.join();
  wb.join();
  stop = true;
  reader.join();
  EXPECT_GT(loads, 0);
  EXPECT_EQ(bad, 0);
  // After all the saves, only the index file remains in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, SavingIntoAMissingDirectoryFails) {
  Filter f(64, 16, 0);
  const auto p = path("missing/x.ccqf");
  try {
    qf_serialize(&f.qf, p.c_str());
    FAIL() << "no error";
  } catch (const QfError& e) {
    EXPECT_NE(std::string(e.what()).find("Error opening file for serializing."), std::string::npos);
  }
}

TEST_F(FileTest, BadFilesAreRejectedWithAClearError) {
  Filter f(256, 24, 4);
  for (uint64_t k = 0; k < 100; ++k) qf_insert(&f.qf, k * 1000, 1, 1, QF_FLAG_NO_LOCK);
  const auto good = path("good.ccqf");
  qf_serialize(&f.qf, good.c_str());
  const auto bytes = read_bytes(good);

  // Offsets used below: total size 16, nslots 32, xnslots 40, key_bits 48, value_bits 56,
  // key_remainder_bits 64, bits_per_slot 72, range 80 and nblocks 96.
  auto put64 = [](std::vector<uint8_t>& b, size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"shorter than the record", [](auto& b) { b.resize(100); }, "Couldn't read metadata from file."},
      {"empty", [](auto& b) { b.clear(); }, "Couldn't read metadata from file."},
      {"other byte order", [](auto& b) { std::reverse(b.begin(), b.begin() + 8); },
       "Can't read the CQF. It was written on a different endian machine."},
      {"not an index", [](auto& b) { b[0] ^= 1; }, "is not an index file"},
      {"truncated blocks", [](auto& b) { b.resize(b.size() - 1); }, "Couldn't read metadata from file."},
      {"trailing bytes", [](auto& b) { b.push_back(0); }, "expected"},
      {"nslots not a power of two", [&](auto& b) { put64(b, 32, 255); }, "nslots (255) is not a power of 2"},
      {"nslots zero", [&](auto& b) { put64(b, 32, 0); }, "nslots (0)"},
      {"xnslots", [&](auto& b) { put64(b, 40, 1ULL << 40); }, "xnslots"},
      {"nblocks", [&](auto& b) { put64(b, 96, 1ULL << 50); }, "nblocks"},
      {"bits_per_slot too wide", [&](auto& b) { put64(b, 72, 65); }, "bits_per_slot (65)"},
      {"bits_per_slot zero", [&](auto& b) { put64(b, 72, 0); }, "bits_per_slot (0)"},
      {"key_remainder_bits", [&](auto& b) { put64(b, 64, 3); }, "key_remainder_bits (3)"},
      {"range", [&](auto& b) { put64(b, 80, 0); }, "range"},
      {"huge total size", [&](auto& b) { put64(b, 16, 1ULL << 60); }, "total_size_in_bytes"},
      {"widths that wrap to bits_per_slot",
       [&](auto& b) {
         put64(b, 48, (1ULL << 63) + 8);   // key_bits: key_remainder_bits 2^63 with 256 slots
         put64(b, 56, (1ULL << 63) + 20);  // value_bits: the sum wraps to the stored 20
         put64(b, 64, 1ULL << 63);
       },
       "must each fit in a 64-bit slot"},
  };
  for (const auto& c : cases) {
    auto bad = bytes;
    c.corrupt(bad);
    const auto p = path("bad.ccqf");
    write_bytes(p, bad);
    Filter g;
    try {
      qf_deserialize(&g.qf, p.c_str());
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const QfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    // Every rejection leaves the handle empty.
    EXPECT_EQ(g.qf.metadata, nullptr) << c.name;
  }
}

TEST_F(FileTest, DumpOfALoadedFileIgnoresAnImplausibleDistinctCount) {
  // The distinct count read from a file sized the tuple array: 2^40 asked for 24 TiB (and
  // 2^61 + 1 wrapped the byte count to 24). The dump must not depend on it.
  Filter f(64, 16, 0);
  // Twenty keys k * 997, all below 2^16, inserted with counts 1..20.
  for (uint64_t k = 1; k <= 20; ++k) qf_insert(&f.qf, k * 997, 0, k, QF_FLAG_NO_LOCK);
  const auto p = path("distinct.ccqf");
  qf_serialize(&f.qf, p.c_str());
  for (uint64_t claimed : {1ULL << 40, (1ULL << 61) + 1}) {
    auto bytes = read_bytes(p);
    // Offset 112 holds ndistinct_elts.
    std::memcpy(&bytes[112], &claimed, 8);  // ndistinct_elts
    write_bytes(p, bytes);
    Filter g;
    qf_deserialize(&g.qf, p.c_str());
    qf_tuple_array* dump = qf_dump_tuples(&g.qf);
    ASSERT_NE(dump, nullptr) << claimed;
    ASSERT_EQ(dump->num_tuples, 20u);
    // Each dumped count must match a point lookup, whatever the file claims about the distinct
    // count.
    for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(dump->tuples[i].count, qf_count_key_value(&g.qf, dump->tuples[i].key, 0, 0));
    qf_free_tuple_array(dump);
  }
}

TEST_F(FileTest, MissingFileAndLongNameAreRefused) {
  Filter g;
  EXPECT_THROW(qf_deserialize(&g.qf, path("none.ccqf").c_str()), QfError);
  // "/tmp/" is 5 characters, plus 251 gives 256, one more than the limit allows.
  const std::string long_name = "/tmp/" + std::string(251, 'n');  // 256 characters
  try {
    qf_deserialize(&g.qf, long_name.c_str());
    FAIL() << "no error";
  } catch (const QfError& e) {
    EXPECT_STREQ(e.what(), "Filename must be less than 256 characters.");
  }
}

TEST(MurmurHash64A, KnownAnswers) {
  struct Case {
    const char* text;
    uint32_t seed;
    uint64_t hash;
  };
  // The inputs have lengths 0, 1, 3, 5, 8, 9 and 43 bytes. This exercises tails shorter than one
  // 8-byte block, exactly one block, and blocks followed by tails.
  const Case cases[] = {
      {"", 0x0u, 0x0000000000000000ULL},
      {"", 0x1u, 0xc6a4a7935bd064dcULL},
      {"a", 0x0u, 0x071717d2d36b6b11ULL},
      {"abc", 0x0u, 0x9cc9c33498a95efbULL},
      {"hello", 0x0u, 0x1e68d17c457bf117ULL},
      {"12345678", 0x0u, 0x758f67d162b2d202ULL},
      {"123456789", 0x2au, 0xfcd38ac4f279df11ULL},
      {"The quick brown fox jumps over the lazy dog", 0x0u, 0x5589ca33042a861bULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MurmurHash64A(c.text, static_cast<int>(std::strlen(c.text)), c.seed), c.hash) << c.text;
  }
  const uint64_t key = 12345;
  // This hashes the 8 in-memory bytes of an integer, so the expected value depends on host byte
  // order.
  EXPECT_EQ(MurmurHash64A(&key, 8, 0xA7B4C9D2), 0xb0750a34e330bfeaULL);
}

TEST(Hash64, IsABijectionOnTheMaskedRange) {
  for (int k = 1; k <= 16; ++k) {
    const uint64_t mask = (1ULL << k) - 1;
    // For k up to 16 every input 0..mask is checked, so no collision and no output above the mask
    // proves hash_64 is a permutation of that range.
    std::vector<bool> seen(mask + 1, false);
    for (uint64_t x = 0; x <= mask; ++x) {
      const uint64_t h = hash_64(x, mask);
      ASSERT_LE(h, mask);
      ASSERT_FALSE(seen[h]) << "k=" << k << " collision at " << x;
      seen[h] = true;
    }
  }
  // Full width: a few distinct inputs stay distinct and the mix is not the identity.
  std::set<uint64_t> out;
  for (uint64_t x = 0; x < 1000; ++x) out.insert(hash_64(x, ~0ULL));
  // At full width only 1000 inputs are sampled, so this shows distinct outputs for them, not a
  // full bijection.
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_NE(hash_64(1, ~0ULL), 1u);
}

}  // namespace
