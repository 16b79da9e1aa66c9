#include "runtime/worker_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

namespace zarvo::runtime {
namespace {
thread_local bool t_in_runtime = false;
}

bool in_runtime_context() { return t_in_runtime; }

RuntimeContextScope::RuntimeContextScope() : previous_(t_in_runtime) { t_in_runtime = true; }
RuntimeContextScope::~RuntimeContextScope() { t_in_runtime = previous_; }

WorkerRuntime::WorkerRuntime(unsigned threads)
    : context_(static_cast<int>(threads)), threads_(threads) {
  // Leaked on purpose: keeps run() from returning when the runtime is idle.
  new asio::executor_work_guard<asio::io_context::executor_type>(context_.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    try {
      std::thread([this] {
        RuntimeContextScope scope;
        for (;;) {
          try {
            context_.run();
            return;
          } catch (...) {
            // A handler that throws must not take the worker down; tasks report their own errors.
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      // Once a worker runs on this object the constructor must not throw: the failed new
      // expression in instance() would free the object under that worker. Fewer workers it is.
      if (i == 0) throw;
      threads_ = i;
      break;
    }
  }
}

WorkerRuntime& WorkerRuntime::instance() {
  static WorkerRuntime* runtime =
      new WorkerRuntime(std::max(1u, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace zarvo::runtime
