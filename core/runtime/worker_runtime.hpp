// The process-wide worker runtime: one io_context driven by one thread per core.
//
// It is created on first use and deliberately never destroyed: its threads live until the process
// ends. Tearing it down at exit would race with workers that still run tasks (or wait for the
// Python interpreter lock), so nothing here has a destructor that runs at exit.
//
// Two moments in a process's life need more than that:
// - Exit. Libraries the workers use (OpenSSL first of all) clean themselves up at exit. So the
//   runtime is stopped as the process begins to exit (stop_for_exit, also hooked to atexit):
//   queued work never starts, and the call returns once every worker has left the handler it was
//   running. Nothing the workers touch is torn down under them.
// - Fork. A child process has none of the parent's threads. In the child the old runtime is
//   abandoned as it is (never run, never destroyed: its reactor shares its epoll set with the
//   parent's) and the next instance() call starts a fresh one.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>

#include "runtime/task.hpp"

namespace zarvo::runtime {

class WorkerRuntime {
 public:
  // The runtime of the process, started on first call (and again on the first call in a forked
  // child). Throws std::system_error when its threads cannot be created.
  static WorkerRuntime& instance();

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  unsigned thread_count() const { return threads_; }

  // Stops the process's runtime for good: work not yet started never starts, and the call returns
  // once no worker runs a handler any more, or when `limit` has passed. Later instance() calls
  // return the stopped runtime. Safe to call more than once and when no runtime was started.
  static void stop_for_exit(std::chrono::milliseconds limit);

  // True once stop_for_exit has begun.
  static bool exiting();

 private:
  explicit WorkerRuntime(unsigned threads);
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline) const;

  asio::io_context context_;
  unsigned threads_;
  std::atomic<unsigned> running_{0};  // workers inside context_.run()
};

// True while the calling thread is driving an asynchronous runtime (a worker of the process-wide
// runtime, or a thread blocked in block_on). Blocking on another runtime from such a thread could
// deadlock, so callers use this to choose a different path.
bool in_runtime_context();

// True on a thread of the process-wide worker runtime (they live as long as the process).
bool on_worker_thread();

// Marks the current thread as driving a runtime for the lifetime of the scope.
class RuntimeContextScope {
 public:
  RuntimeContextScope();
  ~RuntimeContextScope();
  RuntimeContextScope(const RuntimeContextScope&) = delete;
  RuntimeContextScope& operator=(const RuntimeContextScope&) = delete;

 private:
  bool previous_;
};

}  // namespace zarvo::runtime
