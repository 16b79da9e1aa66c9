#include "errors.hpp"

#include <fmt/format.h>

namespace zarvo::py {

CapturedPyError capture_current_exception() {
  nb::python_error err;  // fetches and clears the current exception
  nb::object value = nb::borrow(err.value());
  return CapturedPyError(PyRef::from(value));
}

std::string not_bytes_message(PyObject* item) {
  return fmt::format("'{}' object cannot be converted to '{}'", Py_TYPE(item)->tp_name, "PyBytes");
}

static PyObject* builtin_type(PyTypedError::Kind kind) {
  switch (kind) {
    case PyTypedError::Kind::Type: return PyExc_TypeError;
    case PyTypedError::Kind::Value: return PyExc_ValueError;
    case PyTypedError::Kind::OS: return PyExc_OSError;
    case PyTypedError::Kind::Runtime: break;
  }
  return PyExc_RuntimeError;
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
