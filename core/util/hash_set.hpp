// A set of 64-bit hash values in one array (open addressing, linear probing): no allocation per
// value, for sets that take one value per item of a stream.
//
//   HashSet seen;
//   if (seen.insert(xxh3_of(text))) first_time(text);
//
// The values are used as their own hash, so they should be hash values already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zarvo::util {

class HashSet {
 public:
  // True when `value` was not in the set; it is now.
  bool insert(uint64_t value) {
    if (value == 0) return !std::exchange(has_zero_, true);
    if ((size_ + 1) * 2 > slots_.size()) grow();
    uint64_t& slot = find(value);
    if (slot == value) return false;
    slot = value;
    ++size_;
    return true;
  }

  size_t size() const { return size_ + (has_zero_ ? 1 : 0); }

 private:
  // The slot holding `value`, or the empty slot where it goes.
  uint64_t& find(uint64_t value) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(value) & mask;; i = (i + 1) & mask)
      if (slots_[i] == 0 || slots_[i] == value) return slots_[i];
  }

  void grow() {
    std::vector<uint64_t> old(slots_.empty() ? 64 : slots_.size() * 2, 0);
    old.swap(slots_);
    for (uint64_t value : old)
      if (value != 0) find(value) = value;
  }

  std::vector<uint64_t> slots_;  // 0: empty (the value 0 is has_zero_)
  size_t size_ = 0;
  bool has_zero_ = false;
};

}  // namespace zarvo::util
