// The awaitable bridge: runs a C++ task on the worker runtime and resolves an asyncio future on
// the caller's event loop with its outcome.
//
//   return spawn_awaitable([chunks = ...](TaskScope& scope) -> runtime::Task<PyRef> {
//     auto config = co_await ...;                       // no interpreter lock here
//     co_return scope.python([&] { return PyRef(...); }); // short section with the lock
//   });
//
// The future is created with the loop's create_future(); cancelling it stops the task at its next
// suspension point. The outcome is delivered through call_soon_threadsafe and dropped quietly when
// the future was cancelled or the loop is closed.
#pragma once

#include <nanobind/nanobind.h>

#include <boost/system/system_error.hpp>

#include <functional>
#include <memory>

#include "config/processor_config.hpp"
#include "binding/task_errors.hpp"
#include "binding/gil.hpp"
#include "runtime/task.hpp"

namespace zarvo::py {

// Thrown inside a task when the interpreter is shutting down: the task ends and its outcome is
// dropped.
struct InterpreterGone : std::exception {
  const char* what() const noexcept override { return "interpreter is shutting down"; }
};

class TaskScope {
 public:
  TaskScope(PyRef loop, PyRef context) : loop_(std::move(loop)), context_(std::move(context)) {}

  // The caller's event loop and context variables (borrowed; read them with the lock).
  PyObject* loop() const { return loop_.get(); }
  PyObject* context() const { return context_.get(); }

  // Runs `fn` holding the interpreter lock, with this task's loop as the loop that nested bridge
  // calls use. A Python exception raised inside becomes CapturedPyError.
  template <class F>
  decltype(auto) python(F&& fn) {
    PythonLock lock;
    if (!lock.acquired()) throw InterpreterGone{};
    LoopScope scope(loop_.get());
    try {
      return std::forward<F>(fn)();
    } catch (nb::python_error& e) {
      throw CapturedPyError(PyRef::from(e.value()));
    }
  }

 private:
  struct LoopScope {
    explicit LoopScope(PyObject* loop);
    ~LoopScope();
    PyObject* previous;
  };
  PyRef loop_;
  PyRef context_;
};

using TaskBody = std::function<runtime::Task<PyRef>(TaskScope&)>;

// The configuration snapshot every task starts from; its errors become the awaitable's
// RuntimeError.
runtime::Task<config::ConfigSnapshot> task_config();

// The caller's loop: the bridge task's own when called from one, else the running loop
// (asyncio's RuntimeError without one). Lock held.
nb::object caller_loop();

// Spawns `body` on the worker runtime and returns the asyncio future (lock held). Raises
// asyncio's RuntimeError when no event loop is running.
nb::object spawn_awaitable(TaskBody body);

// Runs `body` to completion on the calling thread, holding the lock, and returns a future that
// is already complete. For small work that never waits on I/O: a round trip through the worker
// runtime (two thread wake-ups) would cost more than the work.
nb::object run_inline(TaskBody body);

// Work on inputs already in memory up to this size is done inline: a round trip through the
// workers costs about as much as hashing and cutting this much.
constexpr size_t kInlineBytes = 128 * 1024;

// True on a thread running a body inline (it holds the lock throughout).
bool running_inline();

// For a body run inline that finds, before it has done anything, that it must wait on I/O after
// all: the call starts over on the workers (the body runs again there). Does nothing elsewhere.
void require_workers();

}  // namespace zarvo::py
