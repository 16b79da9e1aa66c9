// CQF wrapper: building, opening, appending, metadata, write-back and its error texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/cqf.hpp"
#include "index/qf_file.hpp"

using namespace zarvo::index;
namespace fs = std::filesystem;

namespace {

// Each test gets a directory under the system temporary directory, named by process id so
// concurrent test processes do not share files. TearDown removes it with whatever the test wrote.
class CqfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cqf_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Builds an index file at path from the fingerprints, using 32 key bits and 12 value bits unless
// told otherwise. A failed build is recorded with its error text.
CQF build(const std::string& path, std::vector<uint64_t> fps, uint64_t key_bits = 32,
          uint64_t value_bits = 12) {
  auto r = CQF::new_from_hashlist(path, key_bits, value_bits, fps);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return std::move(r).value();
}

// A default-constructed CQF is bound to an existing file through use_file.
CQF open(const std::string& path) {
  CQF c;
  auto r = c.use_file(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return c;
}

// Small counts stay at the floor of 12. The result steps from 12 to 13 between 1861 and 1862,
// 10000 needs 15, and the largest count gives 65.
TEST(CqfSizing, Log2Ceiling) {
  struct Case {
    uint64_t n, log2;
  } cases[] = {{0, 12}, {1, 12}, {1000, 12}, {1861, 12}, {1862, 13}, {2000, 13}, {10000, 15},
               {UINT64_MAX, 65}};
  for (auto c : cases) EXPECT_EQ(CQF::calculate_log2_ceiling(c.n), c.log2) << c.n;
}

// In the passing and refused cases shown, an argument below 256 is read as log2 of the slot count
// (4 gives 16 slots, 12 gives 4096) and 1024 is taken as the slot count itself. That explains the
// refusals: 1000 is not a power of two, 12 slots' log2 with 13 key bits leaves 1 remainder bit,
// and 64 as a log2 is too large.
TEST(CqfCreate, SizesAndRefusals) {
  auto small = CQF::create(4, 32, 12);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->inner().metadata->nslots, 16u);
  EXPECT_EQ(small->inner().metadata->hash_mode, QF_HASH_NONE);
  // Keys are inserted without hashing, and the seed is this fixed value.
  EXPECT_EQ(small->inner().metadata->seed, 0xA7B4C9D2u);
  EXPECT_FALSE(small->file_path());
  auto direct = CQF::create(1024, 32, 12);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->inner().metadata->nslots, 1024u);

  struct Case {
    uint64_t slots, key_bits, value_bits;
    const char* message;
  } cases[] = {
      {1000, 32, 12, "nslots must be a power of 2 when >= 256"},
      {12, 13, 0, "ERROR [code 113]: qf_init: key_remainder_bits (1) must be >= 2"},
      {64, 32, 0, "rkcqf.CQF.new: log2 of the slot count (64) must be below 63"},
  };
  for (auto c : cases) {
    auto r = CQF::create(c.slots, c.key_bits, c.value_bits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.message);
    // Argument errors are kind value; the checks below show that file and state failures are kind
    // file.
    EXPECT_EQ(r.error().kind, CqfError::Kind::value) << c.message;  // the caller's values, not a file
  }
  // Failures of a file or of a CQF's state are the file's.
  CQF none = std::move(*small);
  EXPECT_EQ(none.serialize().error().kind, CqfError::Kind::file);
  EXPECT_EQ(none.use_file("/nonexistent/x.ccqf").error().kind, CqfError::Kind::file);
}

// An empty list still yields a 4096-slot filter, log2 12 from a count of 0. The file is a 544-byte
// header plus, per block, 17 bytes and 8 bytes per bit of a slot. Dumping an empty filter as
// tuples is an error.
TEST_F(CqfTest, EmptyListMakesAValidSmallIndex) {
  const auto p = path("empty.ccqf");
  {
    CQF c = build(p, {});
    auto md = c.dump_metadata();
    ASSERT_TRUE(md.ok());
    EXPECT_EQ(md->nslots, 4096u);
    EXPECT_EQ(md->dqz_nmers_pri, 0u);
    EXPECT_EQ(md->dqz_nmers_ext, 0u);
    EXPECT_EQ(md->dqz_objname, p);
    EXPECT_EQ(fs::file_size(p), 544 + md->nblocks * (17 + 8 * md->bits_per_slot));
    EXPECT_EQ(*c.count_key(5, 0), 0u);
    auto tuples = c.dump_as_tuples();
    ASSERT_FALSE(tuples.ok());
    EXPECT_EQ(tuples.error().text, "Failed to dump tuples from CQF");
  }
  // The object name written at build time is read back from the file.
  CQF again = open(p);
  EXPECT_EQ(again.dump_metadata()->dqz_objname, p);
}

// Fingerprints keep only their low key_bits bits: (7<<40)|2 becomes 2 and 1<<32 becomes 0. That
// gives key 2 a count of 3 and keys 0 and 1 one each. Tuples come out in key order, and
// dqz_nmers_pri counts all five inputs, not distinct keys.
TEST_F(CqfTest, FingerprintsAreMaskedAndCounted) {
  const auto p = path("mask.ccqf");
  CQF c = build(p, {1, 2, 2, (7ULL << 40) | 2, 1ULL << 32}, 32, 12);
  EXPECT_EQ(*c.count_key(1, 0), 1u);
  EXPECT_EQ(*c.count_key(2, 0), 3u);  // the wide fingerprint shares the low 32 bits
  EXPECT_EQ(*c.count_key(0, 0), 1u);
  auto tuples = c.dump_as_tuples();
  ASSERT_TRUE(tuples.ok());
  ASSERT_EQ(tuples->size(), 3u);
  EXPECT_EQ((*tuples)[0].key, 0u);
  EXPECT_EQ((*tuples)[2].key, 2u);
  EXPECT_EQ((*tuples)[2].count, 3u);
  EXPECT_EQ(c.dump_metadata()->dqz_nmers_pri, 5u);

  // 10 key bits are raised to 16, so 0x12345 masks to 0x2345 and is counted with it.
  CQF narrow = build(path("narrow.ccqf"), {0x12345, 0x2345}, 10, 0);
  EXPECT_EQ(narrow.inner().metadata->key_bits, 16u);
  EXPECT_EQ(*narrow.count_key(0x2345, 0), 2u);
}

// The filter new_from_hashlist builds, against the same geometry filled in list order.
struct ListOrderCase {
  const char* name;
  uint64_t key_bits, value_bits;
  std::vector<uint64_t> fingerprints;
};

// The fixed seed makes every run draw the same lists. The 300-key pool forces heavy repetition,
// which exercises long counters.
std::vector<ListOrderCase> list_order_cases() {
  std::mt19937_64 rng(99);
  auto draw = [&](size_t n, auto value) {
    std::vector<uint64_t> v(n);
    for (auto& x : v) x = value();
    return v;
  };
  std::vector<uint64_t> pool = draw(300, [&] { return rng() & 0xFFFFFFFF; });
  return {
      {"random 32-bit keys", 32, 12, draw(5000, [&] { return rng() & 0xFFFFFFFF; })},
      {"few keys, long counters", 32, 0, draw(20000, [&] { return pool[rng() % pool.size()]; })},
      {"16-bit keys, 3 remainder bits", 16, 12, draw(3000, [&] { return rng(); })},
      {"64-bit keys", 64, 4, draw(4000, [&] { return rng(); })},
      // One crowded corner of the key space: long runs far from their home slots, so the table
      // grows on the way.
      {"crowded top of the range", 32, 12, draw(20000, [&] { return 0xE0000000ULL | (rng() & 0x1FFFFFFF); })},
  };
}

// For each case, the built filter is compared with one made by create with the same log2 and key
// bits raised to the minimum, then filled by insert in list order. The metadata counters and the
// raw block bytes must match. Reusing one path works because a build replaces the file.
TEST_F(CqfTest, BuildEqualsInsertingInListOrder) {
  for (const auto& c : list_order_cases()) {
    CQF built = build(path("order.ccqf"), c.fingerprints, c.key_bits, c.value_bits);
    const uint64_t k = c.key_bits < CQF::kMinKeyBits ? CQF::kMinKeyBits : c.key_bits;
    auto made = CQF::create(CQF::calculate_log2_ceiling(c.fingerprints.size()), k, c.value_bits);
    ASSERT_TRUE(made.ok());
    CQF listed = std::move(made).value();
    for (uint64_t f : c.fingerprints) ASSERT_TRUE(listed.insert(f).ok());

    const auto& a = *built.inner().metadata;
    const auto& b = *listed.inner().metadata;
    ASSERT_EQ(a.nslots, b.nslots) << c.name;
    // The crowded case must end with more slots than it started with. Since nslots already
    // matched, inserting one by one grew the same way.
    if (std::string(c.name).starts_with("crowded")) {
      EXPECT_GT(a.nslots, uint64_t{1} << CQF::calculate_log2_ceiling(c.fingerprints.size()));  // it grew
    }
    EXPECT_EQ(a.nelts, b.nelts) << c.name;
    EXPECT_EQ(a.ndistinct_elts, b.ndistinct_elts) << c.name;
    EXPECT_EQ(a.noccupied_slots, b.noccupied_slots) << c.name;
    ASSERT_EQ(a.total_size_in_bytes, b.total_size_in_bytes) << c.name;
    // Compares raw memory over the size asserted equal above, so the two layouts are identical
    // byte for byte.
    EXPECT_EQ(std::memcmp(built.inner().blocks, listed.inner().blocks, a.total_size_in_bytes), 0) << c.name;
  }
}

// The value checked is the greatest distance from a run's home slot to that run's last slot. For
// example, three keys at home 5 fill slots 5 to 7 and give 2; three more push home 5's run to slot
// 10 and give 5.
TEST(QfRuns, MaxRunDistance) {
  auto made = CQF::create(8, 16, 0);  // 256 slots, 8 remainder bits: home slot = key >> 8
  ASSERT_TRUE(made.ok());
  CQF c = std::move(made).value();
  EXPECT_EQ(qf_max_run_distance(&c.inner()), 0u);
  for (uint64_t r : {1, 2, 3}) ASSERT_TRUE(c.insert((5 << 8) | r).ok());  // slots 5, 6, 7
  EXPECT_EQ(qf_max_run_distance(&c.inner()), 2u);
  ASSERT_TRUE(c.insert((6 << 8) | 1).ok());  // home 6, pushed to slot 8
  EXPECT_EQ(qf_max_run_distance(&c.inner()), 2u);
  for (uint64_t r : {4, 5, 6}) ASSERT_TRUE(c.insert((5 << 8) | r).ok());  // run of 5 ends at 10
  EXPECT_EQ(qf_max_run_distance(&c.inner()), 5u);  // home 6 now ends at slot 11
}

// The second build on the same path replaces the first file rather than adding to it.
TEST_F(CqfTest, RebuildReplacesTheFile) {
  const auto p = path("rebuild.ccqf");
  { CQF c = build(p, {10, 11, 12}); }
  { CQF c = build(p, {20}); }
  CQF c = open(p);
  EXPECT_EQ(*c.count_key(10, 0), 0u);
  EXPECT_EQ(*c.count_key(20, 0), 1u);
  EXPECT_EQ(c.dump_metadata()->dqz_nmers_pri, 1u);
}

// append_hashlist returns the number appended, 5 including the repeated 3, and marks the object
// modified. Leaving the block writes it back. On reopening, dqz_nmers_pri keeps the build's 3
// while dqz_nmers_ext is 3 + 5 = 8, and key 3 counts twice.
TEST_F(CqfTest, AppendIsWrittenBackOnDrop) {
  const auto p = path("append.ccqf");
  { CQF c = build(p, {1, 2, 3}); }
  {
    CQF c = open(p);
    EXPECT_EQ(c.inner().metadata->auto_resize, 4);
    auto n = c.append_hashlist(std::vector<uint64_t>{3, 4, 5, 6, 7});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 5u);
    EXPECT_TRUE(c.modified());
  }
  CQF c = open(p);
  auto md = c.dump_metadata();
  EXPECT_EQ(md->dqz_nmers_pri, 3u);
  EXPECT_EQ(md->dqz_nmers_ext, 8u);
  EXPECT_EQ(*c.count_key(3, 0), 2u);
  EXPECT_EQ(md->nelts, 8u);
}

// 5000 spread keys on top of one force the filter past 4096 slots. The record and object name
// survive the resize and write-back, and dqz_nmers_ext is 1 + 5000 = 5001. The spot checks use at
// least 1 because masked keys can collide.
TEST_F(CqfTest, AppendThatGrowsKeepsTheIdentity) {
  const auto p = path("grow.ccqf");
  { CQF c = build(p, {1}); }
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 5000; ++i) many.push_back(i * 2654435761ULL);
  {
    CQF c = open(p);
    ASSERT_TRUE(c.set_dqz_record("rec").ok());
    ASSERT_TRUE(c.append_hashlist(many).ok());
    EXPECT_TRUE(c.auto_resized());
    EXPECT_GT(c.inner().metadata->nslots, 4096u);
  }
  CQF c = open(p);
  auto md = c.dump_metadata();
  EXPECT_EQ(md->dqz_nmers_ext, 5001u);
  EXPECT_EQ(md->dqz_record, "rec");
  EXPECT_EQ(md->dqz_objname, p);
  for (uint64_t i = 0; i < 5000; i += 97) EXPECT_GE(*c.count_key(many[i] & 0xFFFFFFFF, 0), 1u);
}

// create gives an in-memory filter with no file: each file-bound call fails naming its operation,
// while count_key still answers 0. A default-constructed CQF has no filter at all, so even insert
// and count fail.
TEST_F(CqfTest, UnboundObjectsReportTheirOperation) {
  CQF c = std::move(CQF::create(12, 32, 12)).value();
  const std::string hint = ". Open one with new_file, new_from_hashlist, or use_file";
  const std::array<uint8_t, 32> digest{};
  EXPECT_EQ(c.append_hashlist(std::vector<uint64_t>{1}).error().text,
            "rkcqf.CQF.append_hashlist: No CQF file associated" + hint);
  EXPECT_EQ(*c.count_key(1, 0), 0u);  // nothing inserted
  EXPECT_EQ(c.set_dqz_objname("x").error().text, "rkcqf.CQF.set_dqz_objname: No CQF file associated" + hint);
  EXPECT_EQ(c.set_dqz_record("x").error().text, "rkcqf.CQF.set_dqz_record: No CQF file associated" + hint);
  EXPECT_EQ(c.set_dqz_nmers_pri(1).error().text, "rkcqf.CQF.set_dqz_nmers_pri: No CQF file associated" + hint);
  EXPECT_EQ(c.set_dqz_nmers_ext(1).error().text, "rkcqf.CQF.set_dqz_nmers_ext: No CQF file associated" + hint);
  EXPECT_EQ(c.get_dqz_nmers_ext().error().text, "rkcqf.CQF.get_dqz_nmers_ext: No CQF file associated" + hint);
  EXPECT_EQ(c.set_sha256_pri(digest).error().text, "rkcqf.CQF.set_sha256_pri: No CQF file associated" + hint);
  EXPECT_EQ(c.set_sha256_ext(digest).error().text, "rkcqf.CQF.set_sha256_ext: No CQF file associated" + hint);
  EXPECT_EQ(c.dump_metadata().error().text, "rkcqf.CQF.dump_metadata: No CQF file associated" + hint);
  EXPECT_EQ(c.serialize().error().text, "Can't serialize: No file path associated with this CQF");
  EXPECT_FALSE(c.close_file());

  CQF none;
  EXPECT_FALSE(none.insert(1).ok());
  EXPECT_FALSE(none.count_key(1, 0).ok());
  EXPECT_FALSE(none.qf_dump().ok());
  EXPECT_FALSE(none.dump_as_tuples().ok());
}

// The record is limited to 79 characters and the object name to 255, and an embedded NUL is
// refused with its position. The block below opens a second CQF on the same file while c is still
// open.
TEST_F(CqfTest, TextLimits) {
  const auto p = path("text.ccqf");
  CQF c = build(p, {1});
  EXPECT_TRUE(c.set_dqz_record(std::string(79, 'r')).ok());
  EXPECT_EQ(c.set_dqz_record(std::string(80, 'r')).error().text,
            "rkcqf.CQF.set_dqz_record: Record must be 79 characters or less");
  EXPECT_EQ(c.set_dqz_record(std::string("a\0b", 3)).error().text,
            "rkcqf.CQF.set_dqz_record: Failed to create CString: nul byte found in provided data at "
            "position: 1");
  EXPECT_TRUE(c.set_dqz_objname(std::string(255, 'o')).ok());
  EXPECT_EQ(c.set_dqz_objname(std::string(256, 'o')).error().text,
            "rkcqf.CQF.set_dqz_objname: Object name must be 255 characters or less");
  {
    // The record was saved at once; the object name waits for the next write.
    CQF other = open(p);
    EXPECT_EQ(other.dump_metadata()->dqz_record, std::string(79, 'r'));
    EXPECT_EQ(other.dump_metadata()->dqz_objname, p);
  }
  ASSERT_TRUE(c.serialize().ok());
  EXPECT_EQ(open(p).dump_metadata()->dqz_objname, std::string(255, 'o'));
}

TEST_F(CqfTest, LongPathFailsAfterTheFileWasFilled) {
  // Sized so that directory, separator and name total exactly 256 characters, one over the
  // object-name limit.
  std::string name(256 - dir_.string().size() - 1, 'p');
  const auto p = path(name);
  ASSERT_EQ(p.size(), 256u);
  // The filter is written to the file first; only then does setting the object name fail, and
  // dropping the failed object still writes what it held.
  auto r = CQF::new_from_hashlist(p, 32, 12, std::vector<uint64_t>{1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "rkcqf.CQF.set_dqz_objname: Object name must be 255 characters or less");
  // Discarding the object wrote what it held.
  EXPECT_GT(fs::file_size(p), 544u);
}

// Failures to create a file carry the system's text. use_file checks for the file first and names
// the missing path.
TEST_F(CqfTest, CreateErrorsAreSystemErrors) {
  auto missing = CQF::new_from_hashlist(path("no/such/dir.ccqf"), 32, 12, std::vector<uint64_t>{1});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  auto nul = CQF::new_from_hashlist(std::string("a\0b", 3), 32, 12, std::vector<uint64_t>{1});
  EXPECT_EQ(nul.error().text, "file name contained an unexpected NUL byte");
  CQF c;
  EXPECT_EQ(c.use_file(path("nope.ccqf")).error().text, "File does not exist: " + path("nope.ccqf"));
}

// The first close writes the pending append and returns true, and the second returns false because
// no file is bound. The filter stays usable in memory.
TEST_F(CqfTest, CloseFileTwice) {
  const auto p = path("close.ccqf");
  CQF c = build(p, {1});
  ASSERT_TRUE(c.append_hashlist(std::vector<uint64_t>{2}).ok());
  EXPECT_TRUE(c.close_file());
  EXPECT_FALSE(c.file_path());
  EXPECT_FALSE(c.close_file());
  EXPECT_EQ(*c.count_key(2, 0), 1u);  // the filter stays in memory
  EXPECT_EQ(*open(p).count_key(2, 0), 1u);
}

// Once the file is deleted, serialize refuses, and dropping the object does not recreate the file.
TEST_F(CqfTest, DeletedFileIsNotRecreatedOnDrop) {
  const auto p = path("deleted.ccqf");
  {
    CQF c = build(p, {1});
    ASSERT_TRUE(c.append_hashlist(std::vector<uint64_t>{2}).ok());
    fs::remove(p);
    EXPECT_EQ(c.serialize().error().text, "Can't serialize to non-existent file: " + p);
  }
  EXPECT_FALSE(fs::exists(p));
}

// Digest setters write to the file at once, while set_dqz_nmers_pri waits for the next write, so a
// second reader still sees the build's count of 1.
TEST_F(CqfTest, DigestsSaveAtOnce) {
  const auto p = path("sha.ccqf");
  CQF c = build(p, {1});
  std::array<uint8_t, 32> pri{}, ext{};
  pri.fill(0xAA);
  ext.fill(0x55);
  ASSERT_TRUE(c.set_sha256_pri(pri).ok());
  ASSERT_TRUE(c.set_sha256_ext(ext).ok());
  ASSERT_TRUE(c.set_dqz_nmers_pri(9).ok());
  auto md = open(p).dump_metadata();
  EXPECT_EQ(md->sha256_pri, pri);
  EXPECT_EQ(md->sha256_ext, ext);
  EXPECT_EQ(md->dqz_nmers_pri, 1u);  // numbers wait for the next write
  EXPECT_EQ(md->magic_endian_number, 1018874902021329732u);
}

// Binding again to the same path while an append is pending keeps the appended keys, so both 5s
// count.
TEST_F(CqfTest, ReopeningTheSameFileSeesPendingChanges) {
  const auto p = path("reopen.ccqf");
  { CQF c = build(p, {1}); }
  CQF c = open(p);
  ASSERT_TRUE(c.append_hashlist(std::vector<uint64_t>{5, 5}).ok());
  ASSERT_TRUE(c.use_file(p).ok());
  EXPECT_EQ(*c.count_key(5, 0), 2u);
}

// A failed use_file leaves the previously loaded filter in place.
TEST_F(CqfTest, CorruptFileIsAnError) {
  const auto p = path("corrupt.ccqf");
  { std::ofstream(p) << "not an index"; }
  CQF c = build(path("ok.ccqf"), {3});
  auto r = c.use_file(p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("Couldn't read metadata from file."), std::string::npos);
  EXPECT_EQ(*c.count_key(3, 0), 1u);  // the previous content stays
}

// Text stops at the first NUL, and valid UTF-8 passes through unchanged. Invalid bytes become the
// replacement character U+FFFD: one for a truncated sequence, but three for the three bytes of an
// encoded surrogate.
TEST(CqfText, BytesToString) {
  EXPECT_EQ(bytes_to_string(std::string("abc\0def", 7)), "abc");
  EXPECT_EQ(bytes_to_string("plain"), "plain");
  EXPECT_EQ(bytes_to_string("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(bytes_to_string("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(bytes_to_string("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(bytes_to_string("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
