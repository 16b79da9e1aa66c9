// OBO statement latency, named prepared statements against unnamed ones (parsed with every call,
// which is what survives a pooler in transaction mode), side by side against a PostgreSQL server:
// request_obo with 8 nmers, one call at a time, on one pooled connection.
//
//   eval "$(scripts/pg-test-server.sh start --load-sql sql/obo_reference.sql)"   # PGTEST_* variables
//   build/release/bench/bench_pg_statements [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "obo/connection_pool.hpp"
#include "obo/obo_statements.hpp"
#include "runtime/block_on.hpp"

using namespace zarvo;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    std::fprintf(stderr, "%s is not set\n", name);
    std::exit(2);
  }
  return value;
}

// Microseconds per call: the median of `rounds` rounds of `calls` calls.
double per_call(bool named, int calls, int rounds) {
  obo::ConnectParams params{env("PGTEST_HOST"), env("PGTEST_PORT"), env("PGTEST_USER"), env("PGTEST_PASSWORD"),
                            env("PGTEST_DATABASE"), named};
  auto pool = obo::ConnectionPool::create(params);
  const std::vector<int64_t> nmers{11, -22, 33, 44, 55, 66, 77, 88};
  std::vector<double> results;
  runtime::block_on([&]() -> runtime::Task<void> {
    (void)co_await obo::run_request_obo(pool, nmers, "bench", "bench-api");  // connect, prepare
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) {
        auto row = co_await obo::run_request_obo(pool, nmers, "bench", "bench-api");
        if (!row) std::fprintf(stderr, "statement failed: %s\n", row.error().text().c_str());
      }
      results.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                        calls);
    }
  }());
  std::sort(results.begin(), results.end());
  return results[results.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Alternating rounds: both see the same machine.
  double named = 0, unnamed = 0;
  for (int i = 0; i < 3; ++i) {
    named = per_call(true, calls, 5);
    unnamed = per_call(false, calls, 5);
    std::printf("round %d: named %.1f us, unnamed %.1f us per call\n", i, named, unnamed);
  }
  std::printf("unnamed / named: %.2fx\n", unnamed / named);
}
