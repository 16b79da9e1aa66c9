#include "binding/task_errors.hpp"

#include <fmt/format.h>

namespace zarvo::py {

std::string not_bytes_message(PyObject* item) {
  return fmt::format("'{}' object cannot be converted to '{}'", Py_TYPE(item)->tp_name, "PyBytes");
}

// Rethrowing lets the catch order pick the most specific kind: captured or pending Python
// exceptions come back unchanged, typed errors get their class, and anything else gets the base
// class.
nb::object to_python_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (CapturedPyError& e) {
    return e.exception.object();
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  } catch (PyTypedError& e) {
    return py::make_error(e.cls, e.what());
  } catch (std::exception& e) {
    // An internal fault of the task: reported, never fatal to the process.
    return py::make_error(ErrorClass::base, fmt::format("pyzarvo task panicked: {}", e.what()));
  } catch (...) {
    return py::make_error(ErrorClass::base, "pyzarvo task panicked: unknown error");
  }
}

}  // namespace zarvo::py
