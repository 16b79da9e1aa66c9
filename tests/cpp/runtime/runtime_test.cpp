/*
 * Tests for the runtime helpers. block_on returns a task's value or rethrows its error.
 * run_from_any_thread takes a different path depending on the runtime-context mark. The rest cover
 * the shared WorkerRuntime pool, AsyncMutex queueing and cancellation, checkpoint-based
 * cancellation, with_timeout, and run_side_by_side handing jobs to idle workers or the standby
 * thread. Tests that use worker threads wait on std::promise futures, so every coroutine that
 * captures the test's locals by reference has finished before the test returns. The overlap tests
 * use spin flags with five-second deadlines, so jobs that were never overlapped fail the test
 * instead of hanging it.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/block_on.hpp"
#include "runtime/checkpoint.hpp"
#include "runtime/run_from_any_thread.hpp"
#include "runtime/side_by_side.hpp"
#include "runtime/standby_thread.hpp"
#include "runtime/timeout.hpp"
#include "runtime/worker_runtime.hpp"

using namespace zarvo::runtime;
using namespace std::chrono_literals;

// The throwing lambda still needs a co_return so that it is a coroutine at all; block_on has to
// carry its exception out to the caller.
TEST(BlockOn, ReturnsValueAndRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(block_on([]() -> Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

// Checking before and after shows the mark is set only for the duration of block_on and is not
// left on the thread afterwards.
TEST(BlockOn, MarksRuntimeContextOnlyWhileDriving) {
  EXPECT_FALSE(in_runtime_context());
  EXPECT_TRUE(block_on([]() -> Task<bool> { co_return in_runtime_context(); }()));
  EXPECT_FALSE(in_runtime_context());
}

// The task's thread. Inside a runtime, where blocking on a second runtime could deadlock, the
// calling thread never runs the task: a helper thread drives the temporary runtime.
Task<std::thread::id> task_thread() { co_return std::this_thread::get_id(); }

// Outside a runtime the call only has to succeed. Once RuntimeContextScope marks this thread, the
// returned thread id must differ from the caller's, which shows a helper thread ran the task.
TEST(RunFromAnyThread, InsideARuntimeTheCallerOnlyWaits) {
  const auto caller = std::this_thread::get_id();
  auto outside = run_from_any_thread<std::thread::id>([] { return task_thread(); });
  ASSERT_TRUE(outside);

  RuntimeContextScope inside_a_runtime;
  auto inside = run_from_any_thread<std::thread::id>([] { return task_thread(); });
  ASSERT_TRUE(inside);
  EXPECT_NE(*inside, caller);
  EXPECT_TRUE(in_runtime_context());  // the caller's mark is its own
}

// The same failing task takes two routes. Outside a runtime its exception is rethrown to the
// caller. Inside one it comes back as an error value of kind panicked, flagged on_helper_thread,
// instead of being thrown.
TEST(RunFromAnyThread, TaskErrorsRethrownOnTheCallerAndReportedFromAHelper) {
  // The outer lambda is a factory, so each run_from_any_thread call builds a fresh task from it.
  auto failing = [] { return []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }(); };
  EXPECT_THROW((void)run_from_any_thread<int>(failing), std::runtime_error);

  RuntimeContextScope inside_a_runtime;
  auto reported = run_from_any_thread<int>(failing);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().kind, RunFailure::Kind::panicked);
  EXPECT_TRUE(reported.error().on_helper_thread);
}

// Worker threads carry the runtime mark (see the next test), so this call takes the helper path. r
// ? *r : -1 turns an error into a value the assertion can catch rather than leaving the promise
// unset.
TEST(RunFromAnyThread, WorksFromAWorkerThread) {
  std::promise<int> answer;
  asio::post(WorkerRuntime::instance().executor(), [&] {
    auto r = run_from_any_thread<int>([] { return []() -> Task<int> { co_return 7; }(); });
    answer.set_value(r ? *r : -1);
  });
  EXPECT_EQ(answer.get_future().get(), 7);
}

// The strand only orders the coroutine. The point is that whichever pool thread runs it reports
// in_runtime_context() as true.
TEST(WorkerRuntime, WorkersAreRuntimeContexts) {
  std::promise<bool> seen;
  asio::co_spawn(asio::make_strand(WorkerRuntime::instance().executor()),
                 [&]() -> Task<void> { seen.set_value(in_runtime_context()); co_return; },
                 asio::detached);
  EXPECT_TRUE(seen.get_future().get());
}

// Three waiters are spawned while the test holds the lock, and the sleep after each spawn lets
// waiter i queue before i+1 is created. The order 0, 1, 2 therefore checks arrival-order hand-off,
// not scheduling luck. try_lock is checked while the lock is held, where it must fail at once, and
// again after every guard is gone, where it must succeed.
TEST(AsyncMutex, ServesWaitersInArrivalOrderAndTryLockNeverWaits) {
  std::vector<int> order;
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex(ex);
    co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    // order and done are shared with the waiters by reference. That works only because this
    // coroutine keeps polling done until all three have finished.
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&, i]() -> Task<void> {
        auto guard = co_await mutex.scoped_lock();
        order.push_back(i);
        ++done;
      }, asio::detached);
      co_await sleep_for(5ms);  // let waiter i queue up before the next one
    }
    // Releasing here lets waiter 0 in; each waiter's guard releases on scope exit, which lets the
    // next one in.
    mutex.unlock();
    while (done < 3) co_await sleep_for(1ms);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// with_timeout gives up on the second lock() after 10ms; that abandoned lock() is the cancelled
// waiter the test name refers to.
TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex(ex);
    co_await mutex.lock();
    auto waited = co_await with_timeout(mutex.lock(), 10ms);
    EXPECT_FALSE(waited);
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());  // the abandoned waiter did not take the token
    mutex.unlock();
  }());
}

// The loop has no exit of its own, so only checkpoint() can end it once the slot fires. The
// completion handler reduces the outcome to a bool: true only for a system_error that
// is_cancellation accepts, false for a normal return or any other exception.
TEST(Checkpoint, StopsACancelledLoop) {
  std::atomic<long> iterations{0};
  std::promise<bool> cancelled;
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(WorkerRuntime::instance().executor());
  asio::co_spawn(strand, [&]() -> Task<void> {
    for (;;) { ++iterations; co_await checkpoint(); }
  }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
    try { if (e) std::rethrow_exception(e); cancelled.set_value(false); }
    catch (const boost::system::system_error& err) { cancelled.set_value(is_cancellation(err)); }
    catch (...) { cancelled.set_value(false); }
  }));
  while (iterations < 100) std::this_thread::yield();
  // Emitting on the same strand the coroutine runs on keeps the emit from racing with the
  // coroutine's use of its slot.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::all); });
  auto f = cancelled.get_future();
  // The bounded wait turns a loop that ignores cancellation into a failure instead of a hang.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // co_spawn tears the coroutine down on the strand after its handler has run: wait for that
  // before `signal`, whose slot the coroutine was attached to, goes out of scope.
  std::promise<void> drained;
  asio::post(strand, [&] { drained.set_value(); });
  drained.get_future().wait();
}

// The fast task finishes well inside its 1s limit and its value comes through. The slow one sleeps
// 1s against a 10ms limit, so the result is empty.
TEST(Timeout, ReportsWhichFinishedFirst) {
  block_on([]() -> Task<void> {
    auto fast = co_await with_timeout([]() -> Task<int> { co_return 7; }(), 1s);
    EXPECT_EQ(fast, 7);
    auto slow = co_await with_timeout([]() -> Task<int> { co_await sleep_for(1s); co_return 1; }(), 10ms);
    EXPECT_FALSE(slow.has_value());
  }());
}

// Runs `task` on a strand of the worker runtime (as the module's tasks run) and waits for it.
template <class T>
T on_worker_strand(Task<T> task) {
  // done lives in this stack frame. f.get() blocks until the handler has fired even if the 10s
  // check failed, so done never goes out of scope under the handler; it yields the value or
  // rethrows the task's exception.
  std::promise<T> done;
  asio::co_spawn(asio::make_strand(WorkerRuntime::instance().executor()), std::move(task),
                 [&](std::exception_ptr e, T v) {
                   if (e) done.set_exception(e); else done.set_value(std::move(v));
                 });
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(SideBySide, RunsEveryJobOnceAndReportsEachFailure) {
  auto errors = on_worker_strand([]() -> Task<std::vector<std::exception_ptr>> {
    std::vector<int> runs(4, 0);  // in the task's frame: the jobs write into it
    std::vector<Job> jobs;
    for (int i = 0; i < 4; ++i)
      jobs.emplace_back([&runs, i] {
        ++runs[i];
        if (i == 2) throw std::runtime_error("job 2");
      });
    // The returned vector has one slot per job, in job order: null for jobs that returned, and the
    // exception for job 2.
    auto errors = co_await run_side_by_side(std::move(jobs));
    EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 1}));
    co_return errors;
  }());
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_FALSE(errors[0] || errors[1] || errors[3]);
  EXPECT_THROW(std::rethrow_exception(errors[2]), std::runtime_error);
}

TEST(SideBySide, OneThreadRuntimeRunsTheJobsInTurn) {
  // Zero extra threads leaves the caller as the only thread driving the runtime, so the jobs run
  // one after another in list order.
  TemporaryRuntime rt(0);
  std::vector<int> order;
  rt.block_on([&]() -> Task<void> {
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) jobs.emplace_back([&order, i] { order.push_back(i); });
    co_await run_side_by_side(std::move(jobs));
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A call run inline: a plain thread drives its own context with the standby thread at hand.
template <class T>
T inline_on_this_thread(Task<T> task) {
  // The OfferToStandby scope is held for the whole block_on, so the task's side-by-side jobs can
  // be offered to the standby thread while this thread drives the task.
  OfferToStandby offering;
  return block_on(std::move(task));
}

TEST(SideBySide, InlineRunsEveryJobOnceAndReportsEachFailure) {
  // Many rounds, so that some find the standby thread awake and some asleep.
  for (int round = 0; round < 200; ++round) {
    // The counters are atomics because this thread and the standby thread may run different jobs
    // at once. The vector is sized once per round and never resized, which atomics require.
    std::vector<std::atomic<int>> runs(4);
    auto errors = inline_on_this_thread([&]() -> Task<std::vector<std::exception_ptr>> {
      std::vector<Job> jobs;
      for (int i = 0; i < 4; ++i)
        jobs.emplace_back([&runs, i] {
          ++runs[i];
          if (i == 1 || i == 3) throw std::runtime_error("job " + std::to_string(i));
        });
      co_return co_await run_side_by_side(std::move(jobs));
    }());
    for (int i = 0; i < 4; ++i) ASSERT_EQ(runs[i].load(), 1) << "round " << round << ", job " << i;
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_FALSE(errors[0] || errors[2]);
    EXPECT_THROW(std::rethrow_exception(errors[1]), std::runtime_error);
    EXPECT_THROW(std::rethrow_exception(errors[3]), std::runtime_error);
  }
}

// Job 0 spins until job 2 has started, so seen can only be true if another thread took job 2 while
// the caller was still inside job 0.
TEST(SideBySide, InlineTheStandbyThreadTakesTheLastJobWhileTheCallerRunsTheFirst) {
  auto overlapped = inline_on_this_thread([]() -> Task<bool> {
    std::atomic<bool> last_started{false};
    bool seen = false;
    std::vector<Job> jobs;
    jobs.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!last_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      seen = last_started;
    });
    jobs.emplace_back([] {});
    jobs.emplace_back([&] { last_started = true; });
    co_await run_side_by_side(std::move(jobs));
    co_return seen;
  }());
  EXPECT_TRUE(overlapped);
}

// Both offers must be accepted. after turning true proves the standby thread kept taking work
// after the first job threw.
TEST(SideBySide, AJobThatThrowsLeavesTheStandbyThreadWorking) {
  std::atomic<bool> after{false};
  ASSERT_TRUE(offer_to_standby([] { throw std::runtime_error("not reported"); }));
  ASSERT_TRUE(offer_to_standby([&] { after = true; }));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!after && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(after);
}

// Same overlap check for a task on a worker strand: job 0 occupies its worker until job 1 runs, so
// a second worker has to take job 1. With fewer than two workers it cannot pass, hence the skip.
TEST(SideBySide, AnIdleWorkerTakesTheSecondJobWhileTheTaskRunsTheFirst) {
  if (WorkerRuntime::instance().thread_count() < 2) GTEST_SKIP() << "needs two workers";
  auto overlapped = on_worker_strand([]() -> Task<bool> {
    std::atomic<bool> second_started{false};
    bool seen = false;
    std::vector<Job> jobs;
    jobs.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!second_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      seen = second_started;
    });
    jobs.emplace_back([&] { second_started = true; });
    co_await run_side_by_side(std::move(jobs));
    co_return seen;
  }());
  EXPECT_TRUE(overlapped);
}
