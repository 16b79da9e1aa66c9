// Routes rkcqf's diagnostic lines as ZARVO_DIAGNOSTICS asks (see binding/diagnostic_route.hpp).
#pragma once

#include "binding/diagnostic_route.hpp"

namespace zarvo::py::rkcqf {

// Called once at import, with the interpreter lock held.
void install_diagnostics();

// Switches the route of rkcqf's lines.
void apply_diagnostic_mode(py::DiagnosticMode mode);

}  // namespace zarvo::py::rkcqf
