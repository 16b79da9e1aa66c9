// Raising Python exceptions from binding code that holds the interpreter lock: the one way the
// binding layer raises at call time, shared by pyzarvo and rkcqf. (Task code, which runs without
// the lock, throws the errors of pyzarvo/errors.hpp instead.)
//
//   if (!ok) raise_runtime("Input must be a generator or valid file path");   // RuntimeError
//   if (fd < 0) raise_from_errno(path);                       // OSError with errno and file name
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>

namespace zarvo::pybind {

namespace nb = nanobind;

[[noreturn]] inline void raise_runtime(const std::string& message) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, message.c_str());
}

[[noreturn]] inline void raise_type(const std::string& message) {
  throw nb::builtin_exception(nb::exception_type::type_error, message.c_str());
}

[[noreturn]] inline void raise_value(const std::string& message) {
  throw nb::builtin_exception(nb::exception_type::value_error, message.c_str());
}

// OSError from the current errno, naming `path`.
[[noreturn]] inline void raise_from_errno(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

// How a wrapper error reads where the text of the exception it raises is shown: the exception's
// type name, ": " and the message.
inline std::string runtime_error_text(const std::string& message) { return "RuntimeError: " + message; }

}  // namespace zarvo::pybind
