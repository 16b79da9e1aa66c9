// Routes the core's diagnostic lines as ZARVO_DIAGNOSTICS asks (see binding/diagnostic_route.hpp).
//
// In logging mode a printing thread only queues its line; one drainer thread takes the
// interpreter lock (through PythonLock) and hands the queued lines, in order, to their loggers, so
// no worker waits for the interpreter lock to print. Identical lines queued one after another are
// kept once with a count. Once the interpreter has begun to exit, queued and later lines go to
// standard error instead.
#pragma once

#include "binding/diagnostic_route.hpp"

namespace zarvo::py {

// Called once at import, with the interpreter lock held.
void install_diagnostics();

// Switches the route of this module's lines (see binding/diagnostic_route.hpp).
void apply_diagnostic_mode(py::DiagnosticMode mode);

// Waits, briefly and without the interpreter lock, until the lines printed so far have reached
// their loggers; returns at once in the other modes. Called before an outcome is handed to Python
// so that a caller sees a call's diagnostics once the call is done.
void flush_diagnostics();

}  // namespace zarvo::py
