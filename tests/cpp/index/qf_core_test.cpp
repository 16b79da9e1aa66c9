// Filter core: sizing, counter encoding, insertion, counting, walking, growth, locks and release.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "index/qf.hpp"
#include "index/qf_file.hpp"

using namespace zarvo::index;

namespace {

// Owns one filter for the length of a test: the constructor allocates it with qf_malloc and, if
// that returns false, records a non-fatal failure. The destructor hands it back with qf_free.
struct Filter {
  QF qf{};
  Filter(uint64_t nslots, uint64_t key_bits, uint64_t value_bits, qf_hashmode mode = QF_HASH_NONE) {
    EXPECT_TRUE(qf_malloc(&qf, nslots, key_bits, value_bits, mode, 0xA7B4C9D2));
  }
  ~Filter() { qf_free(&qf); }
  // Dereferences metadata without a check, so this is only valid while the filter is allocated.
  const quotient_filter_metadata& md() const { return *qf.metadata; }
};

// Reads n consecutive raw slot values starting at slot from, so tests can compare slot contents
// with an expected counter encoding. get_slot throws QfError at or past xnslots, so from + n must
// stay within xnslots.
std::vector<uint64_t> slots(const QF& qf, uint64_t from, uint64_t n) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(detail::get_slot(&qf, from + i));
  return out;
}

TEST(QfSizing, FollowsTheGeometryRules) {
  QF probe{};
  // With a null buffer qf_init only reports the bytes it would need and lays nothing out.
  const uint64_t total = qf_init(&probe, 1ULL << 20, 36, 0, QF_HASH_NONE, 0, nullptr, 0);
  // 544 header bytes plus 16544 blocks of 145 bytes each, where 145 = 17 + 8 * bits_per_slot with
  // 16-bit slots.
  EXPECT_EQ(total, 544u + 16544u * 145u);
  EXPECT_EQ(probe.metadata, nullptr);  // nothing laid out without a buffer

  Filter f(1ULL << 20, 36, 0);
  // 1058816 = 2^20 + 10240 extra slots past the last quotient, which is exactly 16544 blocks of 64
  // slots.
  EXPECT_EQ(f.md().xnslots, 1058816u);
  EXPECT_EQ(f.md().nblocks, 16544u);
  // 36 key bits minus the 20 quotient bits of 2^20 slots leaves 16 remainder bits. With no value
  // bits, each slot is also 16 bits wide.
  EXPECT_EQ(f.md().key_remainder_bits, 16u);
  EXPECT_EQ(f.md().bits_per_slot, 16u);
  EXPECT_EQ(f.md().total_size_in_bytes, 16544u * 145u);
  EXPECT_EQ(f.md().magic_endian_number, QF_MAGIC);
  EXPECT_EQ(f.md().auto_resize, -1);
  EXPECT_EQ(f.md().range, static_cast<unsigned __int128>(1) << 36);
  // 1058816 / 65536 truncates to 16, and 2 more gives 18 locks.
  EXPECT_EQ(f.qf.runtimedata->num_locks, 1058816u / 65536u + 2u);
  EXPECT_EQ(f.qf.runtimedata->container_resize, &qf_resize_malloc);
}

TEST(QfSizing, ImpossibleGeometryFailsWithoutEndingTheProcess) {
  struct Case {
    uint64_t nslots, key_bits, value_bits;
    const char* message;
  };
  // Each expected text is matched exactly. The 1024-slot cases use 10 quotient bits, so key_bits
  // 11 leaves a 1-bit remainder and key_bits 80 leaves 70. The last case shows the
  // remainder-plus-value sum is reported unwrapped.
  const Case cases[] = {
      {3, 20, 0, "ERROR [code 112]: qf_init: nslots (3) must be a power of 2"},
      {0, 20, 0, "ERROR [code 112]: qf_init: nslots (0) must be a power of 2"},
      {1024, 11, 4, "ERROR [code 113]: qf_init: key_remainder_bits (1) must be >= 2"},
      {1024, 8, 0, "ERROR [code 113]: qf_init: key_remainder_bits (0) must be >= 2"},
      {1024, 80, 0, "ERROR [code 114]: qf_init: bits_per_slot (70 + 0) must be <= 64"},
      {1024, 20, UINT64_MAX - 5, "ERROR [code 114]: qf_init: bits_per_slot (10 + 18446744073709551610) must be <= 64"},
  };
  for (const auto& c : cases) {
    QF qf{};
    try {
      qf_malloc(&qf, c.nslots, c.key_bits, c.value_bits, QF_HASH_NONE, 0);
      // Only reached if qf_malloc returned instead of throwing.
      ADD_FAILURE() << c.message;
    } catch (const QfError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A rejected geometry leaves the handle empty, so there is nothing for the caller to free.
    EXPECT_EQ(qf.metadata, nullptr);
  }
}

TEST(QfSlots, OutOfRangeAccessFails) {
  Filter f(64, 16, 0);
  // xnslots is the first index that is out of range, for reads and writes alike.
  const uint64_t x = f.md().xnslots;
  EXPECT_THROW(detail::get_slot(&f.qf, x), QfError);
  EXPECT_THROW(detail::set_slot(&f.qf, x, 1), QfError);
  try {
    detail::get_slot(&f.qf, x);
  } catch (const QfError& e) {
    // The message reports the requested index and the slot limit, which are both xnslots here.
    EXPECT_EQ(std::string(e.what()),
              "ERROR [code 105]: get_slot: index " + std::to_string(x) + " exceeds available slots " +
                  std::to_string(x));
  }
}

TEST(QfSlots, EveryWidthReadsBackWithoutTouchingNeighbours) {
  for (uint64_t bps : {2, 7, 8, 13, 32, 57, 58, 61, 63, 64}) {
    // 64 slots take 6 quotient bits, so key_bits = 6 + bps makes the remainder, and therefore the
    // slot, exactly bps bits wide.
    Filter f(64, 6 + bps, 0);
    ASSERT_EQ(f.md().bits_per_slot, bps);
    // Shifting a 64-bit 1 by 64 is undefined, so the full-width mask is written directly.
    const uint64_t mask = bps == 64 ? ~0ULL : (1ULL << bps) - 1;
    // Seeding with the width makes each width's data reproducible.
    std::mt19937_64 rng(bps);
    std::vector<uint64_t> want(f.md().xnslots);
    for (uint64_t i = 0; i < want.size(); ++i) {
      want[i] = rng() & mask;
      detail::set_slot(&f.qf, i, want[i]);
    }
    // All writes finish before any read. A write that spilled into a neighbouring slot would
    // therefore show up as a mismatch on an earlier index.
    for (uint64_t i = 0; i < want.size(); ++i) ASSERT_EQ(detail::get_slot(&f.qf, i), want[i]) << bps << " " << i;
  }
}

// Remainder width 8, no value bits: key = (quotient << 8) | remainder.
TEST(QfCounters, EncodingsSeenInTheSlots) {
  struct Case {
    uint64_t remainder;
    // For example, remainder 1 inserted four times occupies four slots {1, 0, 3, 1}, while a
    // single insertion occupies just {1}.
    std::vector<std::vector<uint64_t>> by_count;  // counts 1..5
  };
  const Case cases[] = {
      {7, {{7}, {7, 7}, {7, 0, 7}, {7, 2, 7}, {7, 3, 7}}},
      {1, {{1}, {1, 1}, {1, 0, 1}, {1, 0, 3, 1}, {1, 0, 4, 1}}},
      {2, {{2}, {2, 2}, {2, 0, 2}, {2, 0, 3, 2}, {2, 0, 4, 2}}},
      {0, {{0}, {0, 0}, {0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 0}}},
  };
  for (const auto& c : cases) {
    // 64 slots with 14 key bits give 8-bit remainders. One filter is built by five single
    // increments and the other by one insertion of count 5, and the two must produce the same
    // slots.
    Filter one(64, 14, 0), five(64, 14, 0);
    // In an empty table quotient 5 has no neighbours, so its run starts at home slot 5 and key = 5
    // * 256 + remainder.
    const uint64_t q = 5, key = (q << 8) | c.remainder;
    for (uint64_t n = 1; n <= 5; ++n) {
      ASSERT_GE(qf_insert(&one.qf, key, 0, 1, QF_FLAG_NO_LOCK), 0);
      const auto& want = c.by_count[n - 1];
      EXPECT_EQ(slots(one.qf, q, want.size()), want) << "x=" << c.remainder << " count " << n;
      EXPECT_EQ(detail::encode_counter(c.remainder, n, 8), want);
      for (uint64_t i = 0; i < want.size(); ++i) {
        // Only the last slot of the counter carries the run-end bit, because this key is the whole
        // run.
        EXPECT_EQ(detail::is_runend(&one.qf, q + i), i + 1 == want.size());
      }
      EXPECT_EQ(qf_count_key_value(&one.qf, key, 0, 0), n);
      // Occupied slots equal the counter's length, so a longer encoding costs slots.
      EXPECT_EQ(one.md().noccupied_slots, want.size());
    }
    ASSERT_EQ(qf_insert(&five.qf, key, 0, 5, QF_FLAG_NO_LOCK), 0);
    // Four slots cover the longest count-5 encoding in these cases. Shorter encodings also compare
    // the empty slot that follows.
    EXPECT_EQ(slots(five.qf, q, 4), slots(one.qf, q, 4));
    EXPECT_EQ(qf_count_key_value(&five.qf, key, 0, 0), 5u);
    EXPECT_EQ(five.md().nelts, 5u);
    EXPECT_EQ(five.md().ndistinct_elts, 1u);
  }
}

// With 2-bit slots the digits carry often; single steps must match the counted encoding.
TEST(QfCounters, SingleStepsAgreeWithEncodingAcrossCarries) {
  for (uint64_t x : {0, 1, 2, 3}) {
    // 64 slots with 8 key bits leave 2-bit remainders, so 300 increments cross many digit carries.
    Filter f(64, 8, 0);  // remainder bits 2
    const uint64_t q = 10, key = (q << 2) | x;
    for (uint64_t n = 1; n <= 300; ++n) {
      ASSERT_GE(qf_insert(&f.qf, key, 0, 1, QF_FLAG_NO_LOCK), 0);
      auto want = detail::encode_counter(x, n, 2);
      ASSERT_EQ(slots(f.qf, q, want.size()), want) << "x=" << x << " n=" << n;
      ASSERT_EQ(qf_count_key_value(&f.qf, key, 0, 0), n);
      uint64_t rem = 0, cnt = 0;
      // decode_counter returns the index of the counter's last slot, q + length - 1, and writes
      // the decoded count through cnt.
      ASSERT_EQ(detail::decode_counter(&f.qf, q, &rem, &cnt), q + want.size() - 1);
      ASSERT_EQ(cnt, n);
    }
  }
}

TEST(QfInsert, CountZeroInsertsNothing) {
  Filter f(64, 16, 0);
  // A count of zero still returns success, but it adds no element and no slot.
  EXPECT_EQ(qf_insert(&f.qf, 42, 0, 0, QF_FLAG_NO_LOCK), 0);
  EXPECT_EQ(f.md().nelts, 0u);
  EXPECT_EQ(qf_count_key_value(&f.qf, 42, 0, 0), 0u);
  QFi it;
  // On an empty filter, positioning at 0 finds nothing and reports QFI_END directly.
  EXPECT_EQ(qf_iterator_from_position(&f.qf, &it, 0), QFI_END);
  EXPECT_TRUE(qfi_end(&it));
  // An empty filter dumps as nullptr rather than as an empty array.
  EXPECT_EQ(qf_dump_tuples(&f.qf), nullptr);
}

TEST(QfInsert, TryOnceLockingLeavesABusyRegionAlone) {
  // 2^17 slots with 30 key bits leave 13-bit remainders, so a key's quotient is key >> 13. Each
  // lock covers 65536 slots.
  Filter f(1ULL << 17, 30, 0);
  ASSERT_TRUE(qf_lock(&f.qf, 0, false));
  // Passing false makes a single attempt, and a lock already held makes that attempt fail.
  EXPECT_FALSE(qf_lock(&f.qf, 0, false));
  // Flags 0 means the insertion must take its locks, so both plain and counted insertions give up
  // while lock 0 is held.
  EXPECT_EQ(qf_insert(&f.qf, 5, 0, 1, 0), QF_ERR_COULDNT_LOCK);
  EXPECT_EQ(qf_insert(&f.qf, 5, 0, 3, 0), QF_ERR_COULDNT_LOCK);
  // A key in region 1 near its start also needs lock 0 for a counted insertion.
  const uint64_t region1 = (65536ULL + 10) << 13;
  EXPECT_EQ(qf_insert(&f.qf, region1, 0, 3, 0), QF_ERR_COULDNT_LOCK);
  EXPECT_EQ(f.md().nelts, 0u);
  EXPECT_EQ(qf_count_key_value(&f.qf, 5, 0, 0), 0u);
  // The failed counted insertion took lock 1 and gave it back before returning.
  EXPECT_EQ(f.qf.runtimedata->locks[1], 0);  // released what the failed call took
  EXPECT_EQ(qf_insert(&f.qf, region1, 0, 1, 0), 0);  // small operation: lock 1 only
  qf_unlock(&f.qf, 0);
  EXPECT_EQ(qf_insert(&f.qf, 5, 0, 1, 0), 0);
  EXPECT_EQ(qf_count_key_value(&f.qf, 5, 0, 0), 1u);
  // Every insertion that returned has released every lock it took.
  for (uint64_t i = 0; i < f.qf.runtimedata->num_locks; ++i) EXPECT_EQ(f.qf.runtimedata->locks[i], 0);
  // A lock index equal to num_locks is rejected with false.
  EXPECT_FALSE(qf_lock(&f.qf, f.qf.runtimedata->num_locks, true));
}

TEST(QfOffsets, CappedOffsetsStillFindRunEnds) {
  Filter f(1024, 20, 0);  // remainder bits 10
  // With 10-bit remainders, keys 1..400 all have quotient 0 and fill one run over slots 0..399.
  for (uint64_t r = 1; r <= 400; ++r) ASSERT_GE(qf_insert(&f.qf, r, 0, 1, QF_FLAG_NO_LOCK), 0);
  EXPECT_EQ(detail::run_end(&f.qf, 0), 399u);
  // True offsets 336, 272, 208, ...: the first two are stored capped.
  EXPECT_EQ(detail::stored_block_offset(&f.qf, 1), 255u);
  EXPECT_EQ(detail::stored_block_offset(&f.qf, 2), 255u);
  EXPECT_EQ(detail::stored_block_offset(&f.qf, 3), 208u);
  // The stored byte saturates at 255, but block_offset still recovers the true distances: 400 - 64
  // = 336 and 400 - 128 = 272.
  EXPECT_EQ(detail::block_offset(&f.qf, 1), 336u);
  EXPECT_EQ(detail::block_offset(&f.qf, 2), 272u);
  // Runs of quotients inside the covered blocks go after the big run.
  for (uint64_t q : {100, 200, 300}) {
    // Each count-2 key takes two slots and is appended after the big run in quotient order. That
    // puts 100 at 400..401, 200 at 402..403 and 300 at 404..405.
    ASSERT_GE(qf_insert(&f.qf, (q << 10) | 7, 0, 2, QF_FLAG_NO_LOCK), 0);
  }
  EXPECT_EQ(detail::run_end(&f.qf, 100), 400u + 1);
  EXPECT_EQ(detail::run_end(&f.qf, 300), 400u + 5);
  for (uint64_t r = 1; r <= 400; ++r) ASSERT_EQ(qf_count_key_value(&f.qf, r, 0, 0), 1u);
  for (uint64_t q : {100, 200, 300}) EXPECT_EQ(qf_count_key_value(&f.qf, (q << 10) | 7, 0, 0), 2u);
  // Quotient 150 falls inside the covered region but owns no run, so it must count as absent.
  EXPECT_EQ(qf_count_key_value(&f.qf, (150 << 10) | 7, 0, 0), 0u);
}

TEST(QfIterator, RefusesAStartPastTheTable) {
  Filter f(64, 16, 0);
  QFi it;
  try {
    // Position 64 is refused with code 117.
    qf_iterator_from_position(&f.qf, &it, 64);
    FAIL() << "no error";
  } catch (const QfError& e) {
    EXPECT_NE(std::string(e.what()).find("[code 117]"), std::string::npos);
  }
  // UINT64_MAX is not treated like 64: it yields QFI_END instead of throwing.
  EXPECT_EQ(qf_iterator_from_position(&f.qf, &it, UINT64_MAX), QFI_END);
}

TEST(QfCount, WideKeysAreAbsent) {
  Filter f(64, 16, 0);
  ASSERT_EQ(qf_insert(&f.qf, 5, 0, 1, QF_FLAG_NO_LOCK), 0);
  // Bits at or above the 16-bit key range make the key count as absent rather than matching the
  // truncated key 5.
  EXPECT_EQ(qf_count_key_value(&f.qf, 5 | (1ULL << 16), 0, 0), 0u);
  EXPECT_EQ(qf_count_key_value(&f.qf, 5 | (1ULL << 63), 0, 0), 0u);
}

// --- against a reference multiset -----------------------------------------------------------------

using Ref = std::map<std::pair<uint64_t, uint64_t>, uint64_t>;  // (stored key, value) -> count

// Checks that point lookups, the element totals, the iterator walk and the tuple dump all agree
// with the reference. std::map orders entries by (key, value), which matches key << value_bits |
// value because every value is below 2^value_bits.
void expect_matches(const QF& qf, const Ref& ref, const std::string& what) {
  const auto& md = *qf.metadata;
  uint64_t total = 0;
  for (const auto& [kv, c] : ref) {
    ASSERT_EQ(qf_count_key_value(&qf, kv.first, kv.second, QF_FLAG_KEY_IS_HASH), c)
        << what << " key " << kv.first << " value " << kv.second;
    total += c;
  }
  EXPECT_EQ(md.nelts, total) << what;
  EXPECT_EQ(md.ndistinct_elts, ref.size()) << what;

  // The walk visits (key, value) in ascending order of key << value_bits | value.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> walked;
  QFi it;
  qf_iterator_from_position(&qf, &it, 0);
  while (!qfi_end(&it)) {
    uint64_t k, v, c;
    // A return of 0 means the iterator produced a tuple at its current position.
    ASSERT_EQ(qfi_get_hash(&it, &k, &v, &c), 0);
    walked.emplace_back(k, v, c);
    qfi_next(&it);
  }
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> want;
  for (const auto& [kv, c] : ref) want.emplace_back(kv.first, kv.second, c);
  EXPECT_EQ(walked, want) << what;

  qf_tuple_array* dump = qf_dump_tuples(&qf);
  // An empty reference must dump as nullptr, matching the empty-filter behaviour above.
  if (ref.empty()) {
    EXPECT_EQ(dump, nullptr);
    return;
  }
  ASSERT_NE(dump, nullptr);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> dumped;
  for (uint64_t i = 0; i < dump->num_tuples; ++i) {
    dumped.emplace_back(dump->tuples[i].key, dump->tuples[i].value, dump->tuples[i].count);
  }
  EXPECT_LE(dump->num_tuples, dump->capacity);
  // The tuples are copied out before the array is released.
  qf_free_tuple_array(dump);
  EXPECT_EQ(dumped, want) << what;
}

// Describes one randomized run that is checked against a std::map reference.
struct Workload {
  const char* name;
  uint64_t nslots, key_bits, value_bits;
  uint64_t operations;
  uint64_t distinct_keys;  // keys drawn from a pool of this size (heavy repeats)
  uint64_t max_count;      // counted insertions draw 1..max_count
  bool high_quotients;     // pool concentrated on the last quotients (runs spill past nslots - 1)
};

TEST(QfProperty, AgreesWithAReferenceMultiset) {
  const Workload workloads[] = {
      {"heavy repeats, growth by load", 64, 16, 0, 3000, 200, 3, false},
      {"values and repeats", 128, 18, 3, 4000, 300, 40, false},
      {"two-bit slots, long counters", 1024, 12, 0, 2000, 40, 500, false},
      {"spill past the last quotient", 256, 24, 0, 1500, 2000, 2, true},
      {"wide slots", 256, 64, 0, 2000, 500, 9, false},
      {"wide slots with values", 64, 60, 4, 1000, 300, 5, false},
  };
  for (const auto& w : workloads) {
    SCOPED_TRACE(w.name);
    Filter f(w.nslots, w.key_bits, w.value_bits);
    // Seeding from the workload's name makes each run repeat within one standard library build.
    std::mt19937_64 rng(std::hash<std::string>{}(w.name));
    const uint64_t kmask = w.key_bits >= 64 ? ~0ULL : (1ULL << w.key_bits) - 1;
    // With zero value bits the mask is 0, so every value is 0.
    const uint64_t vmask = (1ULL << w.value_bits) - 1;
    std::vector<std::pair<uint64_t, uint64_t>> pool;
    // Remainder bits at the starting size. high_quotients uses them to build keys on the last four
    // quotients, nslots - 1 down to nslots - 4.
    const uint64_t krb = w.key_bits - static_cast<uint64_t>(std::log2(w.nslots));
    for (uint64_t i = 0; i < w.distinct_keys; ++i) {
      uint64_t key = rng() & kmask;
      if (w.high_quotients) {
        const uint64_t q = w.nslots - 1 - (rng() % 4);
        key = (q << krb) | (rng() & ((1ULL << krb) - 1));
      }
      pool.emplace_back(key, rng() & vmask);
    }
    Ref ref;
    const uint64_t start_slots = f.md().nslots;
    for (uint64_t op = 0; op < w.operations; ++op) {
      // Skewed choice: low pool indices come up far more often.
      const uint64_t a = rng() % pool.size(), b = rng() % pool.size();
      const auto& [key, value] = pool[std::min(a, b)];
      // About one operation in three is a counted insertion of 1..max_count; the rest add 1.
      const uint64_t count = (rng() % 3 == 0) ? 1 + rng() % w.max_count : 1;
      const int ret = qf_insert(&f.qf, key, value, count, QF_FLAG_NO_LOCK);
      ASSERT_GE(ret, 0) << "op " << op;
      ref[{key, value}] += count;
      // Every 500 operations the full cross-check runs, so an error is caught close to where it
      // appears.
      if (op % 500 == 499) expect_matches(f.qf, ref, std::string(w.name) + " op " + std::to_string(op));
    }
    expect_matches(f.qf, ref, w.name);
    if (w.nslots <= 128) {
      // Only the small tables are certain to fill up and double under these workloads.
      EXPECT_GT(f.md().nslots, start_slots);
    }
    // After growth the table must not be left at or above 95% load, with a slack of 100 slots.
    EXPECT_LT(static_cast<double>(f.md().noccupied_slots), 0.95 * static_cast<double>(f.md().nslots) + 100);
  }
}

TEST(QfGrowth, RunPastTheEndGrowsAndRetries) {
  // Remainder bits 10; 400 distinct keys on the last quotient need more than the 320 extra slots.
  Filter f(1024, 20, 0);
  Ref ref;
  for (uint64_t r = 0; r < 400; ++r) {
    // Each key has quotient 1023, the last one. From slot 1023 only 1344 - 1023 = 321 slots
    // remain, fewer than the 400 needed.
    const uint64_t key = (1023ULL << 10) | r;
    ASSERT_GE(qf_insert(&f.qf, key, 0, 1, QF_FLAG_NO_LOCK), 0) << r;
    ref[{key, 0}] = 1;
  }
  EXPECT_EQ(f.md().nslots, 2048u);
  // Doubling to 2048 slots takes one more quotient bit, leaving 20 - 11 = 9 remainder bits.
  EXPECT_EQ(f.md().key_remainder_bits, 9u);
  expect_matches(f.qf, ref, "after growth");
}

TEST(QfGrowth, FarPlacementGrowsAndKeepsTheCounter) {
  // Remainder bits 12. Each quotient q < 700 gets two keys (one counted twice) whose remainders
  // differ in the top bit: a dense cluster where q's items sit about 2q slots from home. Past
  // q = 512 a placement lands more than 1024 slots away; after one doubling the two keys of q go
  // to quotients 2q and 2q + 1 and the cluster loosens.
  Filter f(4096, 24, 0);
  qf_set_auto_resize_count(&f.qf, 4);
  // These identity fields are set before the growth so the test can check that the doubling
  // carries them over.
  qf_set_dqz_record(&f.qf, "kept");
  qf_set_dqz_nmers_ext(&f.qf, 77);
  Ref ref;
  int far = 0;
  for (uint64_t q = 0; q < 700; ++q) {
    const uint64_t a = (q << 12) | 5, b = (q << 12) | 2048 | 5;
    ASSERT_GE(qf_insert(&f.qf, a, 0, 1, QF_FLAG_NO_LOCK), 0);
    const int ret = qf_insert(&f.qf, b, 0, 2, QF_FLAG_NO_LOCK);
    ASSERT_GE(ret, 0);
    // A return above 1024 counts as a far placement. Exactly one must happen before the doubling
    // loosens the cluster.
    if (ret > 1024) ++far;
    ref[{a, 0}] = 1;
    ref[{b, 0}] = 2;
  }
  EXPECT_EQ(far, 1);
  EXPECT_EQ(f.md().nslots, 8192u);
  EXPECT_EQ(f.md().auto_resize, 2);  // stepped by the growth and once more by the insertion
  // The buffer is sized to the 80-byte record field.
  char record[80];
  qf_get_dqz_record(&f.qf, record);
  EXPECT_STREQ(record, "kept");
  EXPECT_EQ(qf_get_dqz_nmers_ext(&f.qf), 77u);
  expect_matches(f.qf, ref, "after far growth");
}

TEST(QfGrowth, LoadTriggersDoublingBeforeInserting) {
  Filter f(64, 16, 0);
  Ref ref;
  std::mt19937_64 rng(7);
  // Fills the table to ceil(0.95 * 64) = 61 occupied slots.
  while (f.md().noccupied_slots < static_cast<uint64_t>(std::ceil(0.95 * 64))) {
    uint64_t key = rng() & 0xFFFF;
    // Repeated keys are skipped so that each insertion adds one new slot.
    if (ref.count({key, 0})) continue;
    ASSERT_GE(qf_insert(&f.qf, key, 0, 1, QF_FLAG_NO_LOCK), 0);
    ref[{key, 0}] = 1;
  }
  EXPECT_EQ(f.md().nslots, 64u);
  EXPECT_EQ(qf_insert(&f.qf, 1, 0, 0, QF_FLAG_NO_LOCK), 0);  // count 0 still checks the load
  EXPECT_EQ(f.md().nslots, 128u);
  expect_matches(f.qf, ref, "after load growth");
}

TEST(QfAutoResize, CounterSteps) {
  Filter f(64, 16, 0);
  struct Case {
    int32_t before, after;
  } cases[] = {{0, 0}, {1, -1}, {4, 3}, {-1, -2}};
  for (auto c : cases) {
    qf_set_auto_resize_count(&f.qf, c.before);
    // The returned value is the same as the field now stored.
    EXPECT_EQ(qf_handle_auto_resize_after_resize(&f.qf), c.after);
    EXPECT_EQ(f.md().auto_resize, c.after);
  }
}

TEST(QfHashModes, CountsUseTheKeyTransform) {
  for (qf_hashmode mode : {QF_HASH_DEFAULT, QF_HASH_INVERTIBLE}) {
    // 40 key bits and 2 value bits on 1024 slots.
    Filter f(1024, 40, 2, mode);
    for (uint64_t k = 0; k < 300; ++k) qf_insert(&f.qf, k * 0x9E3779B97F4A7C15ULL, k % 4, 1 + k % 3, QF_FLAG_NO_LOCK);
    for (uint64_t k = 0; k < 300; ++k) {
      // Queries with flags 0 apply the same key transform that insertion applied, so the counts
      // match.
      EXPECT_EQ(qf_count_key_value(&f.qf, k * 0x9E3779B97F4A7C15ULL, k % 4, 0), 1 + k % 3);
    }
    if (mode == QF_HASH_INVERTIBLE) {
      // In invertible mode the stored key is hash_64 of the key under the 40-bit mask. Querying
      // that value with QF_FLAG_KEY_IS_HASH bypasses the transform: k = 5 gives value 5 % 4 = 1
      // and count 1 + 5 % 3 = 3.
      const uint64_t stored = hash_64(5 * 0x9E3779B97F4A7C15ULL, (1ULL << 40) - 1);
      EXPECT_EQ(qf_count_key_value(&f.qf, stored, 1, QF_FLAG_KEY_IS_HASH), 3u);
    }
  }
}

TEST(QfRelease, SharedBufferIsFreedOnce) {
  QF a{};
  ASSERT_TRUE(qf_malloc(&a, 64, 16, 0, QF_HASH_NONE, 0));
  // b is a plain copy of the handle, so both handles refer to the same buffer.
  QF b = a;
  EXPECT_TRUE(qf_free(&a));
  EXPECT_EQ(a.metadata, nullptr);
  // The second handle's release also reports true and clears its own pointer.
  EXPECT_TRUE(qf_free(&b));
  EXPECT_EQ(b.metadata, nullptr);
  // Releasing an already-cleared handle reports false.
  EXPECT_FALSE(qf_free(&b));
  EXPECT_EQ(qf_destroy(&b), nullptr);
  // A new filter that happens to get the same address is released normally.
  for (int i = 0; i < 10; ++i) {
    QF c{};
    ASSERT_TRUE(qf_malloc(&c, 64, 16, 0, QF_HASH_NONE, 0));
    EXPECT_TRUE(qf_free(&c));
  }
}

TEST(QfReset, ClearsContentsButKeepsIdentity) {
  Filter f(64, 16, 0);
  qf_set_dqz_record(&f.qf, "id");
  // Thirty keys, each inserted with count 2, so the filter is not empty before the reset.
  for (uint64_t k = 0; k < 30; ++k) qf_insert(&f.qf, k * 977, 0, 2, QF_FLAG_NO_LOCK);
  qf_reset(&f.qf);
  EXPECT_EQ(f.md().nelts, 0u);
  EXPECT_EQ(f.md().noccupied_slots, 0u);
  EXPECT_EQ(qf_count_key_value(&f.qf, 977, 0, 0), 0u);
  // The reset empties the slots and counters but leaves the record text and the table size
  // unchanged.
  EXPECT_STREQ(f.md().dqz_record, "id");
  EXPECT_EQ(f.md().nslots, 64u);
}

}  // namespace
