#include "runtime/worker_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/fork_handlers.hpp"

namespace zarvo::runtime {
namespace {

thread_local bool t_in_runtime = false;
thread_local bool t_is_worker = false;

std::atomic<WorkerRuntime*> g_runtime{nullptr};
std::atomic<bool> g_exiting{false};
// Guards the start of a runtime. Replaced (not unlocked) in a forked child, where a thread of the
// parent may have held it.
std::mutex* g_start_mutex = new std::mutex();

// The workers use OpenSSL until the process is gone, so its exit-time clean-up must not run under
// them. Only the first initialisation in a process decides this; the runtime's own exit hook
// (below) covers a process where another library initialised OpenSSL first.
void keep_libraries_until_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

void stop_at_exit() { WorkerRuntime::stop_for_exit(std::chrono::milliseconds(1000)); }

void forget_runtime_in_child() {
  // The parent's workers are gone; their runtime is left as it is (see the header).
  g_start_mutex = new std::mutex();
  g_runtime.store(nullptr, std::memory_order_release);
}

}  // namespace

bool in_runtime_context() { return t_in_runtime; }

bool on_worker_thread() { return t_is_worker; }

RuntimeContextScope::RuntimeContextScope() : previous_(t_in_runtime) { t_in_runtime = true; }
RuntimeContextScope::~RuntimeContextScope() { t_in_runtime = previous_; }

WorkerRuntime::WorkerRuntime(unsigned threads)
    : context_(static_cast<int>(threads)), threads_(threads) {
  // Leaked on purpose: keeps run() from returning when the runtime is idle.
  new asio::executor_work_guard<asio::io_context::executor_type>(context_.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    running_.fetch_add(1);
    try {
      std::thread([this] {
        RuntimeContextScope scope;
        t_is_worker = true;
        for (;;) {
          try {
            context_.run();  // returns only once the runtime is stopped
            break;
          } catch (...) {
            // A handler that throws must not take the worker down; tasks report their own errors.
          }
        }
        running_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      running_.fetch_sub(1);
      // Once a worker runs on this object the constructor must not throw: the failed new
      // expression in instance() would free the object under that worker. Fewer workers it is.
      if (i == 0) throw;
      threads_ = i;
      break;
    }
  }
}

WorkerRuntime& WorkerRuntime::instance() {
  if (auto* runtime = g_runtime.load(std::memory_order_acquire)) return *runtime;
  std::lock_guard lock(*g_start_mutex);
  if (auto* runtime = g_runtime.load(std::memory_order_acquire)) return *runtime;
  static std::once_flag process_hooks;
  std::call_once(process_hooks, [] {
    keep_libraries_until_exit();
    std::atexit(&stop_at_exit);
    on_fork_child(&forget_runtime_in_child);
  });
  auto* runtime = new WorkerRuntime(std::max(1u, std::thread::hardware_concurrency()));
  g_runtime.store(runtime, std::memory_order_release);
  return *runtime;
}

bool WorkerRuntime::exiting() { return g_exiting.load(std::memory_order_acquire); }

void WorkerRuntime::stop_for_exit(std::chrono::milliseconds limit) {
  g_exiting.store(true, std::memory_order_release);
  WorkerRuntime* runtime = g_runtime.load(std::memory_order_acquire);
  if (runtime == nullptr) return;
  runtime->context_.stop();
  runtime->wait_until_idle(std::chrono::steady_clock::now() + limit);
}

bool WorkerRuntime::wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
  // A worker that exits the process itself is still inside a handler: it does not wait for itself.
  const unsigned self = t_is_worker ? 1 : 0;
  while (running_.load(std::memory_order_acquire) > self) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zarvo::runtime
