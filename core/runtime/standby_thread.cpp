#include "runtime/standby_thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "runtime/fork_handlers.hpp"
#include "runtime/spin_wait.hpp"

namespace zarvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// How long the thread spins for the next job before it sleeps: about one thread wake-up on an
// idle machine.
constexpr auto kStayAwake = std::chrono::microseconds(200);

struct Standby {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::function<void()>> jobs;  // guarded by mutex
  std::atomic<size_t> queued{0};            // jobs.size(), readable without the lock
  std::atomic<bool> awake{false};           // running jobs or spinning for the next
  bool started = false;                     // guarded by mutex

  // Takes the queued jobs (lock held by the caller).
  std::vector<std::function<void()>> take() {
    queued.store(0, std::memory_order_relaxed);
    return std::exchange(jobs, {});
  }

  void run_all(std::vector<std::function<void()>>& batch) {
    for (auto& job : batch) {
      try {
        job();
      } catch (...) {
        // Jobs report their own failures (side_by_side.cpp); one that does not must not take the
        // thread, and with it the process, down.
      }
    }
    batch.clear();
  }

  void loop() {
    std::vector<std::function<void()>> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !jobs.empty(); });
        awake.store(true, std::memory_order_seq_cst);
        batch = take();
      }
      run_all(batch);
      // Spin for the next job; each job found starts the moment over.
      auto until = Clock::now() + kStayAwake;
      for (unsigned spins = 0;; ++spins) {
        if (queued.load(std::memory_order_acquire) != 0) {
          {
            std::lock_guard lock(mutex);
            batch = take();
          }
          run_all(batch);
          until = Clock::now() + kStayAwake;
          continue;
        }
        cpu_relax();
        if (spins % 64 != 0) continue;
        if (Clock::now() >= until) break;
        // A thread that has work (a worker) gets the CPU before this one spins on.
        std::this_thread::yield();
      }
      awake.store(false, std::memory_order_seq_cst);
    }
  }
};

// Replaced (never destroyed) in a forked child: the parent's thread, and the jobs it was
// offered, do not exist there.
std::atomic<Standby*> g_standby{new Standby()};

[[maybe_unused]] const bool g_fork_hook = [] {
  on_fork_child([] { g_standby.store(new Standby(), std::memory_order_release); });
  return true;
}();

}  // namespace

bool offer_to_standby(std::function<void()> job) {
  Standby* standby = g_standby.load(std::memory_order_acquire);
  {
    std::lock_guard lock(standby->mutex);
    if (!standby->started) {
      try {
        std::thread([standby] { standby->loop(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      standby->started = true;
    }
    standby->jobs.push_back(std::move(job));
    standby->queued.fetch_add(1, std::memory_order_release);
  }
  // A thread that is awake finds the job itself; only a sleeping one is woken.
  if (!standby->awake.load(std::memory_order_seq_cst)) standby->wake.notify_one();
  return true;
}

}  // namespace zarvo::runtime
