#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "util/hash_set.hpp"

using zarvo::util::HashSet;

TEST(HashSet, TellsNewValuesFromSeenOnesAcrossGrowth) {
  // Against std::unordered_set: random values (zero and values that share low bits included),
  // each inserted twice, across several doublings of the table.
  std::mt19937_64 rng(3);
  HashSet set;
  std::unordered_set<uint64_t> model;
  for (int i = 0; i < 5000; ++i) {
    uint64_t v = rng();
    if (i % 7 == 0) v &= 0xFF;        // small values, many sharing a slot
    if (i % 11 == 0) v <<= 40;        // low bits all zero
    if (i % 97 == 0) v = 0;
    ASSERT_EQ(set.insert(v), model.insert(v).second) << i;
    ASSERT_FALSE(set.insert(v)) << i;
  }
  EXPECT_EQ(set.size(), model.size());
}
