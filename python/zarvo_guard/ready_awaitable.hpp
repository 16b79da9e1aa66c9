// An awaitable that is complete from the start: awaiting it gives its value without a trip
// through the event loop (aclose and the async-with methods, which never wait).
#pragma once

#include <nanobind/nanobind.h>

namespace zarvo::py::guard {

namespace nb = nanobind;

nb::object ready_value(nb::object value);

// Type slots that make a class's objects awaitable, each giving itself at once (no trip through
// the event loop): a part already there is handed out as it is.
extern PyType_Slot self_awaitable_slots[];

// Registers the awaitable's class in `m` (as a private name).
void bind_ready_awaitable(nb::module_& m);

}  // namespace zarvo::py::guard
