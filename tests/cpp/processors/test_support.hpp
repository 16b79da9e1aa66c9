// Helpers shared by the processor tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::processors::testing {

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::vector<uint8_t> to_bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Runs `fn` with standard output captured; returns the printed lines.
inline std::vector<std::string> capture_lines(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The merge of process_json: for each returned object, each member in ascending key
// order is set only if the key is not yet present (the first value seen for a path is kept).
inline void merge_first_wins(std::map<std::string, nlohmann::json>& dict,
                             const std::vector<nlohmann::json>& objects) {
  for (const auto& object : objects) {
    for (auto it = object.begin(); it != object.end(); ++it) dict.try_emplace(it.key(), it.value());
  }
}

// Splits `total` bytes into pieces of random sizes in [1, max_piece] (0 allowed when allow_empty).
inline std::vector<size_t> random_split(size_t total, size_t max_piece, std::mt19937_64& rng,
                                        bool allow_empty = false) {
  std::vector<size_t> sizes;
  size_t left = total;
  while (left > 0) {
    std::uniform_int_distribution<size_t> d(allow_empty ? 0 : 1, max_piece);
    size_t n = std::min(left, d(rng));
    sizes.push_back(n);
    left -= n;
  }
  return sizes;
}

}  // namespace zarvo::processors::testing
