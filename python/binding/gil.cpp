#include "binding/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/fork_handlers.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::py {
namespace {

std::atomic<bool> g_gate_closed{false};
std::atomic<int> g_inside{0};

// Runs from atexit with the interpreter lock held, before finalisation starts.
void close_gate() {
  g_gate_closed.store(true);
  Py_BEGIN_ALLOW_THREADS
  // Workers already inside finish their short sections; give them the lock to do so.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (g_inside.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Then no task may start or go on: what the workers use (OpenSSL, libpq, the interpreter
  // itself) is torn down after this hook.
  runtime::WorkerRuntime::stop_for_exit(std::chrono::milliseconds(700));
  Py_END_ALLOW_THREADS
}

}  // namespace

PythonLock::PythonLock() {
  g_inside.fetch_add(1);
  if (g_gate_closed.load()) {
    g_inside.fetch_sub(1);
    return;
  }
  state_ = PyGILState_Ensure();
  acquired_ = true;
  // A worker keeps its thread state for good (one more Ensure, never released). Otherwise every
  // section would create and delete one, each time taking the interpreter's thread-list lock
  // without the interpreter lock, and a fork at that moment leaves a child that hangs as it
  // starts (CPython 3.11 takes that lock in the child before renewing it). It also saves the
  // creation per section.
  thread_local bool kept = false;
  if (!kept && runtime::on_worker_thread()) {
    PyGILState_Ensure();
    kept = true;
  }
}

PythonLock::~PythonLock() {
  if (!acquired_) return;
  PyGILState_Release(state_);
  g_inside.fetch_sub(1);
}

void install_exit_gate() {
  // A forked child has none of the workers that were inside the gate at the fork.
  runtime::on_fork_child([] { g_inside.store(0); });
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_gate));
}

void PyRef::reset() {
  if (ptr_ == nullptr) return;
  PythonLock lock;
  if (lock.acquired()) Py_DECREF(ptr_);
  ptr_ = nullptr;  // without the interpreter the object is left to the process's end
}

}  // namespace zarvo::py
