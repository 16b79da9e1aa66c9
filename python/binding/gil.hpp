// Taking the interpreter lock from worker threads, safely around interpreter exit.
//
// A worker that asks for the lock after finalisation has begun would hang (3.12+) or be torn down
// by the interpreter in the middle of C++ frames (3.11). So every acquisition from C++ goes through
// PythonLock: at exit an atexit hook closes the gate, waits (briefly, with the lock released) for
// the workers that are inside, and from then on PythonLock reports "not acquired" and the caller
// drops whatever it wanted to do with Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace zarvo::py {

namespace nb = nanobind;

class PythonLock {
 public:
  PythonLock();
  ~PythonLock();
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

  // False when the interpreter is shutting down: the caller must not touch Python objects.
  bool acquired() const { return acquired_; }

 private:
  bool acquired_ = false;
  PyGILState_STATE state_{};
};

// Installs the exit hook; called once at module import with the lock held.
void install_exit_gate();

// An owned Python reference that may be released from any thread: the release takes the
// interpreter lock (or leaks the object when the interpreter is already gone).
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { PyRef r; r.ptr_ = o; return r; }
  static PyRef borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  static PyRef from(nb::handle h) { return borrow(h.ptr()); }
  PyRef(PyRef&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) { reset(); ptr_ = std::exchange(o.ptr_, nullptr); }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // A new nanobind handle (needs the lock).
  nb::object object() const { return nb::borrow(ptr_); }
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  void reset();

 private:
  PyObject* ptr_ = nullptr;
};

}  // namespace zarvo::py
