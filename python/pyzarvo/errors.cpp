/*
 * Turns a failure thrown out of a task into a Python exception object and returns it without
 * raising it. A captured Python exception or a nanobind python_error gives back its own value. A
 * PyTypedError becomes a TypeError or RuntimeError carrying its message. Any other C++ exception
 * becomes a RuntimeError prefixed "pyzarvo task panicked".
 */
#include "errors.hpp"

#include <fmt/format.h>

namespace zarvo::py {

std::string not_bytes_message(PyObject* item) {
  return fmt::format("'{}' object cannot be converted to '{}'", Py_TYPE(item)->tp_name, "PyBytes");
}

// Kind::Type maps to TypeError; every other kind falls back to RuntimeError.
static PyObject* builtin_type(PyTypedError::Kind kind) {
  return kind == PyTypedError::Kind::Type ? PyExc_TypeError : PyExc_RuntimeError;
}

nb::object to_python_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (CapturedPyError& e) {
    return e.exception.object();
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  } catch (PyTypedError& e) {
    return nb::handle(builtin_type(e.kind))(nb::str(e.what(), strlen(e.what())));
  } catch (std::exception& e) {
    // An internal fault of the task: reported, never fatal to the process.
    return nb::handle(PyExc_RuntimeError)(nb::str(fmt::format("pyzarvo task panicked: {}", e.what()).c_str()));
  } catch (...) {
    return nb::handle(PyExc_RuntimeError)(nb::str("pyzarvo task panicked: unknown error"));
  }
}

}  // namespace zarvo::py
