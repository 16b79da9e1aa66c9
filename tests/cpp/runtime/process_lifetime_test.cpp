// The worker runtime across fork and exit. Each case runs in a forked child, which reports
// through its exit status, so the test process's own runtime is left as it is.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/block_on.hpp"
#include "runtime/side_by_side.hpp"
#include "runtime/worker_runtime.hpp"

using namespace std::chrono_literals;
using zarvo::runtime::WorkerRuntime;
namespace asio = boost::asio;

namespace {

// ThreadSanitizer ends a child of a multi-threaded process that starts threads.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "a forked child cannot start threads under ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// Runs `body` in a forked child; returns the child's exit status (or -1 when it did not exit).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool runs_within(WorkerRuntime& runtime, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(runtime.executor(), [done] { done->set_value(); });
  return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST(Fork, ChildRunsTasksOnAFreshRuntimeWhileTheParentsWorkersWereBusy) {
  SKIP_UNDER_TSAN();
  WorkerRuntime& parent = WorkerRuntime::instance();
  // Every worker of the parent is inside a handler at the fork.
  std::atomic<bool> release{false};
  std::atomic<unsigned> inside{0};
  for (unsigned i = 0; i < parent.thread_count(); ++i) {
    asio::post(parent.executor(), [&release, &inside] {
      ++inside;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (inside < parent.thread_count() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (inside < parent.thread_count()) {
    release = true;
    FAIL() << "not every worker took its handler within 5 s";
  }

  int status = in_child([&] {
    WorkerRuntime& child = WorkerRuntime::instance();
    if (&child == &parent) return 2;
    return runs_within(child, 5s) ? 0 : 3;
  });
  release = true;
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(runs_within(parent, 5s));  // the parent's runtime is unaffected
}

TEST(Fork, ChildGetsAStandbyThreadOfItsOwn) {
  SKIP_UNDER_TSAN();
  // Runs two jobs inline; true when the standby thread ran the second while this thread ran the
  // first.
  auto overlaps = [] {
    zarvo::runtime::OfferToStandby offering;
    return zarvo::runtime::block_on([]() -> zarvo::runtime::Task<bool> {
      std::atomic<bool> second_started{false};
      bool seen = false;
      std::vector<zarvo::runtime::Job> jobs;
      jobs.emplace_back([&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!second_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        seen = second_started;
      });
      jobs.emplace_back([&] { second_started = true; });
      co_await zarvo::runtime::run_side_by_side(std::move(jobs));
      co_return seen;
    }());
  };
  ASSERT_TRUE(overlaps());  // the parent's standby thread exists now
  EXPECT_EQ(in_child([&] { return overlaps() ? 0 : 1; }), 0);
}

TEST(Fork, ChildFindsAnAsyncMutexHeldByAParentTaskFree) {
  zarvo::runtime::AsyncMutex mutex(WorkerRuntime::instance().executor());
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_EQ(in_child([&] {
    mutex.reset_in_child();
    return mutex.try_lock() ? 0 : 1;
  }), 0);
  mutex.unlock();
}

TEST(Exit, StoppingWaitsForRunningHandlersAndNothingStartsAfterwards) {
  SKIP_UNDER_TSAN();
  EXPECT_EQ(in_child([] {
    WorkerRuntime& runtime = WorkerRuntime::instance();
    std::atomic<bool> started{false}, finished{false};
    asio::post(runtime.executor(), [&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    WorkerRuntime::stop_for_exit(2000ms);
    if (!finished) return 1;  // returned while a worker was still inside a handler
    if (!WorkerRuntime::exiting()) return 2;
    return runs_within(runtime, 200ms) ? 3 : 0;
  }), 0);
}
