// Many acquisitions of a small PostgreSQL pool at once on a multi-threaded runtime, with time-outs
// of the pool's own and cancelled waits: no slot is ever handed out twice or lost, and every
// caller gets a connection or the time-out error. Meant to run under the sanitizers too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "concurrent_tasks.hpp"
#include "obo/connection_pool.hpp"
#include "obo/obo_postgres.hpp"
#include "pg_test_server.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"

using namespace zarvo;
using namespace zarvo::obo;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kAcquisitions = 200;
constexpr std::size_t kSlots = 4;

const PgStatement kBackendPid{"stress_backend_pid", "SELECT pg_backend_pid()::text", {}};

enum class Outcome { Leased, TimedOut, Cancelled, Failed };

struct Tally {
  std::atomic<int> holders{0};
  std::atomic<int> most_holders{0};
};

// Every fourth caller gives up on its own (cancelling its wait) before the pool's time-out.
runtime::Task<Outcome> lease_once(std::shared_ptr<ConnectionPool> pool, Tally& tally, std::size_t i) {
  auto lease = [&]() -> runtime::Task<Outcome> {
    auto conn = co_await pool->acquire();
    if (!conn) co_return conn.error().text() == DbError::pool_timed_out().text() ? Outcome::TimedOut : Outcome::Failed;
    struct Holding {  // counts this lease while it lasts, also when the wait is cancelled
      Tally& tally;
      explicit Holding(Tally& t) : tally(t) {
        const int now = ++tally.holders;
        int most = tally.most_holders.load();
        while (now > most && !tally.most_holders.compare_exchange_weak(most, now)) {}
      }
      ~Holding() { --tally.holders; }
    } holding(tally);
    auto row = co_await (*conn)->query_first(kBackendPid, {});
    co_await runtime::sleep_for(std::chrono::milliseconds(20 + i % 30));
    co_return row.ok() ? Outcome::Leased : Outcome::Failed;
  };
  if (i % 4 != 3) co_return co_await lease();
  auto limit = std::chrono::milliseconds(50 + (i * 7) % 200);
  auto done = co_await runtime::with_timeout(lease(), limit);
  co_return done ? *done : Outcome::Cancelled;
}

}  // namespace

TEST(PoolStress, ConcurrentAcquisitionsWithTimeOutsOnFourThreads) {
  auto params = build_connection_params(obo_test::obo_config().obo);
  ASSERT_TRUE(params.ok()) << params.error();
  PoolSettings settings;
  settings.max_connections = kSlots;
  settings.acquire_timeout = 1s;
  auto pool = ConnectionPool::create(*params, settings);
  Tally tally;

  runtime::TemporaryRuntime rt(3);  // with the calling thread: four
  auto outcomes = rt.block_on(zarvo::testing::run_concurrently<Outcome>(
      rt.executor(), kAcquisitions, [&](std::size_t i) { return lease_once(pool, tally, i); }));

  std::size_t count[4] = {};
  for (auto o : outcomes) ++count[static_cast<int>(o)];
  EXPECT_EQ(count[static_cast<int>(Outcome::Failed)], 0u);
  // The callers far outnumber what four slots serve in a second: both ends occur.
  EXPECT_GT(count[static_cast<int>(Outcome::Leased)], 0u);
  EXPECT_GT(count[static_cast<int>(Outcome::TimedOut)], 0u);
  EXPECT_GT(count[static_cast<int>(Outcome::Cancelled)], 0u);
  EXPECT_LE(tally.most_holders.load(), static_cast<int>(kSlots));
  EXPECT_EQ(tally.holders.load(), 0);
  EXPECT_LE(pool->size(), kSlots);

  // No slot was lost to a time-out or a cancellation: all of them can be leased at once.
  auto all_slots = rt.block_on([&]() -> runtime::Task<std::size_t> {
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < kSlots; ++i) {
      auto conn = co_await pool->acquire();
      if (conn) held.push_back(std::move(*conn));
    }
    co_return held.size();
  }());
  EXPECT_EQ(all_slots, kSlots);
}
