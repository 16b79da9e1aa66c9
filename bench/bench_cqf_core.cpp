// Filter core throughput and size against std::unordered_map<uint64_t, uint64_t> on the same work:
// insert N random 32-bit fingerprints (with a random value when value bits > 0), then count them
// back in shuffled order (hits) and count as many fingerprints that were never inserted (misses).
//
//   bench_cqf_core [--n N]... [--repeat R]      (default: --n 1000000 --n 10000000, R = 1)
//
// The filter is sized as the smallest power of two that holds N without growing (load <= 0.9) and
// stores keys as given (the CQF wrapper's mode). Bits per element: the filter's buffer (record +
// block area), the map's heap growth as malloc reports it, both over N. Ratios: ours / map for
// throughput (> 1 means faster), map / ours for memory (> 1 means smaller).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/qf.hpp"

using namespace zarvo::index;

namespace {

constexpr uint64_t kKeyBits = 32;
constexpr uint8_t kFlags = QF_FLAG_NO_LOCK;

struct Numbers {
  double insert_s = 0, hit_s = 0, miss_s = 0;
  double bits_per_element = 0;
  uint64_t hit_total = 0, miss_total = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Small blocks in use plus large (mmap) ones: the bucket array of a big map is one of the latter.
uint64_t heap_in_use() {
  const auto mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

struct Work {
  std::vector<uint64_t> keys, values, hit_keys, hit_values, miss_keys, miss_values;
};

Work make_work(uint64_t n, uint64_t value_bits, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t kmask = (1ULL << kKeyBits) - 1, vmask = (1ULL << value_bits) - 1;
  Work w;
  w.keys.resize(n);
  w.values.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    w.keys[i] = rng() & kmask;
    w.values[i] = rng() & vmask;
  }
  // Hits in another order than insertion: the map's nodes lie in memory in insertion order, so
  // counting back in that order would walk its heap sequentially.
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (uint64_t i : order) {
    w.hit_keys.push_back(w.keys[i]);
    w.hit_values.push_back(w.values[i]);
  }
  // Misses: fresh random pairs, dropping the few that happen to be inserted ones.
  std::unordered_map<uint64_t, char> inserted;
  inserted.reserve(n);
  for (uint64_t i = 0; i < n; ++i) inserted.emplace((w.keys[i] << value_bits) | w.values[i], 0);
  while (w.miss_keys.size() < n) {
    uint64_t k = rng() & kmask, v = rng() & vmask;
    if (inserted.count((k << value_bits) | v) != 0) continue;
    w.miss_keys.push_back(k);
    w.miss_values.push_back(v);
  }
  return w;
}

Numbers run_filter(const Work& w, uint64_t value_bits) {
  const uint64_t n = w.keys.size();
  uint64_t nslots = 64;
  while (static_cast<double>(n) > 0.9 * static_cast<double>(nslots)) nslots *= 2;
  QF qf{};
  qf_malloc(&qf, nslots, kKeyBits, value_bits, QF_HASH_NONE, 0);
  Numbers r;
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    if (qf_insert(&qf, w.keys[i], w.values[i], 1, kFlags) < 0) {
      std::fprintf(stderr, "insert failed at %llu\n", static_cast<unsigned long long>(i));
      std::exit(1);
    }
  }
  r.insert_s = seconds_since(t0);
  if (qf.metadata->nslots != nslots) {
    std::fprintf(stderr, "the filter grew; the sizing rule is wrong\n");
    std::exit(1);
  }
  t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) r.hit_total += qf_count_key_value(&qf, w.hit_keys[i], w.hit_values[i], kFlags);
  r.hit_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    r.miss_total += qf_count_key_value(&qf, w.miss_keys[i], w.miss_values[i], kFlags);
  }
  r.miss_s = seconds_since(t0);
  r.bits_per_element = 8.0 * static_cast<double>(QF_METADATA_BYTES + qf.metadata->total_size_in_bytes) /
                       static_cast<double>(n);
  qf_free(&qf);
  return r;
}

Numbers run_map(const Work& w, uint64_t value_bits) {
  const uint64_t n = w.keys.size();
  Numbers r;
  const uint64_t before = heap_in_use();
  {
    std::unordered_map<uint64_t, uint64_t> map;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) ++map[(w.keys[i] << value_bits) | w.values[i]];
    r.insert_s = seconds_since(t0);
    r.bits_per_element = 8.0 * static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    auto count = [&](uint64_t k) {
      auto it = map.find(k);
      return it == map.end() ? 0 : it->second;
    };
    t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) r.hit_total += count((w.hit_keys[i] << value_bits) | w.hit_values[i]);
    r.hit_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      r.miss_total += count((w.miss_keys[i] << value_bits) | w.miss_values[i]);
    }
    r.miss_s = seconds_since(t0);
  }
  return r;
}

Numbers best(const Numbers& a, const Numbers& b) {
  Numbers r = a;
  r.insert_s = std::min(a.insert_s, b.insert_s);
  r.hit_s = std::min(a.hit_s, b.hit_s);
  r.miss_s = std::min(a.miss_s, b.miss_s);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes;
  int repeat = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
      sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--n N]... [--repeat R]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000000, 10000000};

  std::printf("key bits %llu; M ops/s (best of %d); bits per stored element; ratio = ours / map "
              "throughput, map / ours memory\n",
              static_cast<unsigned long long>(kKeyBits), repeat);
  std::printf("%-9s %-3s %-14s %9s %9s %9s %9s\n", "n", "vb", "", "insert", "hit", "miss",
              "bits/elt");
  for (uint64_t n : sizes) {
    for (uint64_t vb : {0ULL, 12ULL}) {
      const Work w = make_work(n, vb, 42 + n + vb);
      Numbers ours, map;
      for (int r = 0; r < repeat; ++r) {
        Numbers o = run_filter(w, vb);
        Numbers m = run_map(w, vb);
        ours = r == 0 ? o : best(ours, o);
        map = r == 0 ? m : best(map, m);
      }
      if (ours.hit_total != map.hit_total || ours.miss_total != map.miss_total) {
        std::fprintf(stderr, "counts differ: filter %llu/%llu, map %llu/%llu\n",
                     static_cast<unsigned long long>(ours.hit_total),
                     static_cast<unsigned long long>(ours.miss_total),
                     static_cast<unsigned long long>(map.hit_total),
                     static_cast<unsigned long long>(map.miss_total));
        return 1;
      }
      const double m = static_cast<double>(n) / 1e6;
      auto row = [&](const char* name, const Numbers& x) {
        std::printf("%-9llu %-3llu %-14s %9.2f %9.2f %9.2f %9.1f\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(vb), name, m / x.insert_s, m / x.hit_s,
                    m / x.miss_s, x.bits_per_element);
      };
      row("cqf", ours);
      row("unordered_map", map);
      std::printf("%-9llu %-3llu %-14s %9.2f %9.2f %9.2f %9.2f\n", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(vb), "ratio", map.insert_s / ours.insert_s,
                  map.hit_s / ours.hit_s, map.miss_s / ours.miss_s,
                  map.bits_per_element / ours.bits_per_element);
    }
  }
  return 0;
}
