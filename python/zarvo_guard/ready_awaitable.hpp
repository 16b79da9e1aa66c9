// An awaitable that is complete from the start: awaiting it gives its value (or raises its
// exception) without a trip through the event loop. Parts already waiting in the channel are
// handed out this way.
#pragma once

#include <nanobind/nanobind.h>

namespace zarvo::guard {

namespace nb = nanobind;

nb::object ready_value(nb::object value);
nb::object ready_error(nb::object exception);

// Type slots that make a class's objects awaitable, each giving itself at once (no trip through
// the event loop): a part already there is handed out as it is.
extern PyType_Slot self_awaitable_slots[];

// Registers the awaitable's class in `m` (as a private name).
void bind_ready_awaitable(nb::module_& m);

}  // namespace zarvo::guard
