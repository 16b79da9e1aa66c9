#include "ready_awaitable.hpp"

namespace zarvo::guard {
namespace {

struct ReadyAwaitable {
  nb::object value;
  nb::object exception;

  // The await protocol: the first step ends the await with the value or the exception.
  nb::object step() {
    if (exception) {
      nb::object error = std::move(exception);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw nb::python_error();
    }
    nb::object stop = nb::handle(PyExc_StopIteration)(value ? value : nb::none());
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    throw nb::python_error();
  }
};

}  // namespace

nb::object ready_value(nb::object value) { return nb::cast(ReadyAwaitable{std::move(value), nb::object()}); }

nb::object ready_error(nb::object exception) { return nb::cast(ReadyAwaitable{nb::object(), std::move(exception)}); }

void bind_ready_awaitable(nb::module_& m) {
  nb::class_<ReadyAwaitable>(m, "_Ready")
      .def("__await__", [](nb::handle self) { return nb::borrow(self); })
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &ReadyAwaitable::step)
      .def("send", [](ReadyAwaitable& self, nb::handle) { return self.step(); })
      .def("close", [](ReadyAwaitable&) {});
}

}  // namespace zarvo::guard
