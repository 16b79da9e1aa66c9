// Putting many unsigned 64-bit fingerprints into nearly ascending order quickly: one counting-sort
// pass on their top bits. Values end up grouped by their top 11 significant bits, in ascending
// order of those bits; within a group they keep their original order.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarvo::index {

inline void group_by_high_bits(std::vector<uint64_t>& values) {
  constexpr unsigned kGroupBits = 11;
  constexpr size_t kGroups = size_t{1} << kGroupBits;
  uint64_t any_bits = 0;
  for (uint64_t v : values) any_bits |= v;
  const unsigned bits = 64 - static_cast<unsigned>(std::countl_zero(any_bits));
  if (bits <= kGroupBits || values.size() < kGroups) return;  // small: nothing to gain
  const unsigned shift = bits - kGroupBits;

  std::array<size_t, kGroups> start{};
  for (uint64_t v : values) ++start[v >> shift];
  size_t sum = 0;
  for (auto& s : start) {
    const size_t n = s;
    s = sum;
    sum += n;
  }
  std::vector<uint64_t> grouped(values.size());
  for (uint64_t v : values) grouped[start[v >> shift]++] = v;
  values.swap(grouped);
}

}  // namespace zarvo::index
