#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/block_on.hpp"
#include "runtime/worker_runtime.hpp"

using namespace zarvo::runtime;
using namespace std::chrono_literals;

TEST(BlockingPool, RunsTheJobOnAnotherThreadAndReturnsItsException) {
  auto outcome = block_on([]() -> Task<std::pair<bool, std::string>> {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto ok = co_await run_blocking([&] { ran_on = std::this_thread::get_id(); });
    auto failed = co_await run_blocking([] { throw std::runtime_error("from the job"); });
    std::string text;
    try {
      std::rethrow_exception(failed);
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    co_return std::make_pair(ok == nullptr && ran_on != caller, text);
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_EQ(outcome.second, "from the job");
}

TEST(BlockingPool, BlockedJobsNeitherWaitForEachOtherNorHoldTheWorkers) {
  auto& runtime = WorkerRuntime::instance();
  const unsigned blocked = 4 * runtime.thread_count();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::exception_ptr>> jobs;
  for (unsigned i = 0; i < blocked; ++i)
    jobs.push_back(boost::asio::co_spawn(runtime.executor(), run_blocking([] { std::this_thread::sleep_for(300ms); }),
                                         boost::asio::use_future));
  // Meanwhile the workers are free for other tasks.
  auto quick = boost::asio::co_spawn(runtime.executor(), []() -> Task<int> { co_return 7; }(), boost::asio::use_future);
  ASSERT_EQ(quick.wait_for(100ms), std::future_status::ready);
  EXPECT_EQ(quick.get(), 7);
  for (auto& job : jobs) EXPECT_EQ(job.get(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // side by side, not one after another
}

// A temporary runtime whose last task ends with a blocking job goes away at once: the pool thread
// must be done with the runtime (posting the completion, letting go of its executors) by then.
// Under ThreadSanitizer a pool thread still signalling a context being destroyed is reported.
TEST(BlockingPool, ATemporaryRuntimeMayEndRightAfterItsBlockingJob) {
  for (int round = 0; round < 1000; ++round) {
    TemporaryRuntime rt(1);
    rt.block_on([]() -> Task<void> {
      // Long enough for the runtime's threads to go to sleep, so that the post must wake one.
      auto error = co_await run_blocking([] { std::this_thread::sleep_for(20us); });
      EXPECT_EQ(error, nullptr);
    }());
  }
}
