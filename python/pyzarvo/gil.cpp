#include "gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace zarvo::py {
namespace {

std::atomic<bool> g_gate_closed{false};
std::atomic<int> g_inside{0};

// Runs from atexit with the interpreter lock held, before finalisation starts.
void close_gate() {
  g_gate_closed.store(true);
  // Workers already inside finish their short sections; give them the lock to do so.
  Py_BEGIN_ALLOW_THREADS
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (g_inside.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
}

PythonLock::~PythonLock() {
  if (!acquired_) return;
  PyGILState_Release(state_);
  g_inside.fetch_sub(1);
}

void install_exit_gate() {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_gate));
}

void PyRef::reset() {
  if (ptr_ == nullptr) return;
  PythonLock lock;
  if (lock.acquired()) Py_DECREF(ptr_);
  ptr_ = nullptr;  // without the interpreter the object is left to the process's end
}

}  // namespace zarvo::py
