// Raising Python exceptions from binding code that holds the interpreter lock: the one way the
// binding layer raises at call time, shared by pyzarvo and rkcqf. (Task code, which runs without
// the lock, throws the errors of pyzarvo/task_errors.hpp instead.)
//
// Every error of the library's own is one of the classes of the zarvo_errors package (all of them
// RuntimeError subclasses); each module loads them once when it is imported:
//
//   load_error_classes();                                     // in the module's init
//   if (!ok) raise_error(ErrorClass::input_type, "Input must be a generator or valid file path");
//   if (fd < 0) raise_from_errno(path);                       // OSError with errno and file name
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <array>
#include <string>
#include <vector>

namespace zarvo::py {

namespace nb = nanobind;

enum class ErrorClass {
  base,              // ZarvoError
  configuration,     // ConfigurationError
  input_type,        // InputTypeError (also TypeError)
  input_value,       // InputValueError (also ValueError)
  input_not_found,   // InputNotFoundError (also FileNotFoundError)
  index_file,        // IndexFileError
  service,           // ServiceError
  database,          // DatabaseError
  guard_unavailable, // GuardUnavailable
  count_
};

// The class objects by ErrorClass, in the order of the enumeration.
inline constexpr std::array<const char*, static_cast<size_t>(ErrorClass::count_)> kErrorClassNames{
    "ZarvoError",     "ConfigurationError", "InputTypeError", "InputValueError",  "InputNotFoundError",
    "IndexFileError", "ServiceError",       "DatabaseError",  "GuardUnavailable"};

// Each module's own table (filled by load_error_classes; the classes live as long as the process).
inline std::array<PyObject*, static_cast<size_t>(ErrorClass::count_)>& error_class_table() {
  static std::array<PyObject*, static_cast<size_t>(ErrorClass::count_)> table{};
  return table;
}

// Imports zarvo_errors and keeps its classes; adds them to `module` under their names. Raises the
// import's error when the package is missing.
inline void load_error_classes(nb::module_& module) {
  nb::module_ errors = nb::module_::import_("zarvo_errors");
  auto& table = error_class_table();
  for (size_t i = 0; i < table.size(); ++i) {
    nb::object cls = errors.attr(kErrorClassNames[i]);
    if (table[i] == nullptr) table[i] = cls.inc_ref().ptr();
    module.attr(kErrorClassNames[i]) = cls;
  }
  module.attr("InputError") = errors.attr("InputError");
}

inline PyObject* error_class(ErrorClass cls) {
  PyObject* type = error_class_table()[static_cast<size_t>(cls)];
  return type != nullptr ? type : PyExc_RuntimeError;
}

// A new exception object of `cls` with `message` (lock held).
inline nb::object make_error(ErrorClass cls, const std::string& message) {
  return nb::handle(error_class(cls))(nb::str(message.data(), message.size()));
}

[[noreturn]] inline void raise_error(ErrorClass cls, const std::string& message) {
  PyErr_SetObject(error_class(cls), make_error(cls, message).ptr());
  throw nb::python_error();
}

// The same with the list of `items` as the exception's attribute `name` (the problems of a
// ConfigurationError, for a caller that shows them one by one).
[[noreturn]] inline void raise_error_listing(ErrorClass cls, const std::string& message, const char* name,
                                             const std::vector<std::string>& items) {
  nb::object error = make_error(cls, message);
  nb::list list;
  for (const std::string& item : items) list.append(nb::str(item.data(), item.size()));
  nb::setattr(error, name, list);
  PyErr_SetObject(error_class(cls), error.ptr());
  throw nb::python_error();
}

// The same with a note that tracebacks show under the message (PEP 678's __notes__): advice that
// leaves the message itself as callers match it.
[[noreturn]] inline void raise_error(ErrorClass cls, const std::string& message, const std::string& note) {
  raise_error_listing(cls, message, "__notes__", {note});
}

// OSError from the current errno, naming `path`.
[[noreturn]] inline void raise_from_errno(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

// How a wrapper error reads where the text of the exception it raises is shown: the name of the
// built-in class it derives from (the text callers have always matched), ": " and the message.
inline std::string runtime_error_text(const std::string& message) { return "RuntimeError: " + message; }

}  // namespace zarvo::py
