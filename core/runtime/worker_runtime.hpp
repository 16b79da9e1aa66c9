// The process-wide worker runtime: one io_context driven by one thread per core.
//
// It is created on first use and deliberately never destroyed: its threads live until the process
// ends. Tearing it down at exit would race with workers that still run tasks (or wait for the
// Python interpreter lock), so nothing here has a destructor that runs at exit.
#pragma once

#include <boost/asio/io_context.hpp>

#include "runtime/task.hpp"

namespace zarvo::runtime {

class WorkerRuntime {
 public:
  // The runtime of the process, started on first call. Throws std::system_error when its threads
  // cannot be created.
  static WorkerRuntime& instance();

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  unsigned thread_count() const { return threads_; }

 private:
  explicit WorkerRuntime(unsigned threads);
  asio::io_context context_;
  unsigned threads_;
};

// True while the calling thread is driving an asynchronous runtime (a worker of the process-wide
// runtime, or a thread blocked in block_on). Blocking on another runtime from such a thread could
// deadlock, so callers use this to choose a different path.
bool in_runtime_context();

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
