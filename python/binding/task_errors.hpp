// Errors of the binding layer and how they reach Python.
//
// Call-time code holds the interpreter lock and raises at once with the helpers of
// binding/error_classes.hpp (raise_error, raise_from_errno).
//
// Task code runs without the interpreter lock, so it cannot build Python exceptions where an error
// arises. It throws one of the errors below instead; the bridge turns them into the exception of
// the awaitable while holding the lock.
#pragma once

#include <nanobind/nanobind.h>

#include <stdexcept>
#include <string>

#include "binding/error_classes.hpp"
#include "binding/gil.hpp"

namespace zarvo::py {


// An exception of one of the library's classes with a message, created when delivered.
struct PyTypedError : std::runtime_error {
  PyTypedError(ErrorClass c, std::string message) : std::runtime_error(std::move(message)), cls(c) {}
  ErrorClass cls;
};

inline PyTypedError task_error(ErrorClass cls, std::string message) { return {cls, std::move(message)}; }

// A Python exception instance captured while holding the lock (for example one raised by a
// generator), delivered unchanged.
struct CapturedPyError : std::exception {
  explicit CapturedPyError(PyRef exc) : exception(std::move(exc)) {}
  const char* what() const noexcept override { return "Python exception"; }
  PyRef exception;
};

// The message of the TypeError for a chunk that is not bytes.
std::string not_bytes_message(PyObject* item);

// Converts the exception in `error` into a Python exception object (lock held).
nb::object to_python_exception(std::exception_ptr error);

}  // namespace zarvo::py
