#include "ready_awaitable.hpp"

namespace zarvo::py::guard {
namespace {

struct ReadyAwaitable {
  nb::object value;

  // The await protocol: the first step ends the await with the value.
  nb::object step() {
    nb::object stop = nb::handle(PyExc_StopIteration)(value);
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    throw nb::python_error();
  }
};

PyObject* await_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

#if PY_VERSION_HEX >= 0x030A0000
// The await protocol without a StopIteration: the interpreter asks for the result directly.
PySendResult send_result(PyObject* self, PyObject* /*arg*/, PyObject** result) {
  *result = nb::inst_ptr<ReadyAwaitable>(self)->value.inc_ref().ptr();
  return PYGEN_RETURN;
}
#endif

#if PY_VERSION_HEX >= 0x030A0000
PySendResult send_self(PyObject* self, PyObject* /*arg*/, PyObject** result) {
  Py_INCREF(self);
  *result = self;
  return PYGEN_RETURN;
}
#endif

// Before the send slot, awaiting goes through the iterator protocol: StopIteration(self).
PyObject* next_self(PyObject* self) {
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, self);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

}  // namespace

PyType_Slot self_awaitable_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(await_self)},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, reinterpret_cast<void*>(send_self)},
#endif
    {Py_tp_iternext, reinterpret_cast<void*>(next_self)},
    {0, nullptr},
};

namespace {

PyType_Slot ready_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(await_self)},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, reinterpret_cast<void*>(send_result)},
#endif
    {0, nullptr},
};

}  // namespace

nb::object ready_value(nb::object value) { return nb::cast(ReadyAwaitable{std::move(value)}); }

void bind_ready_awaitable(nb::module_& m) {
  nb::class_<ReadyAwaitable>(m, "_Ready", nb::type_slots(ready_slots))
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &ReadyAwaitable::step)
      .def("send", [](ReadyAwaitable& self, nb::handle) { return self.step(); })
      .def("close", [](ReadyAwaitable&) {});
}

}  // namespace zarvo::py::guard
