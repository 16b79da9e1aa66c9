// Routes rkcqf's diagnostic lines as ZARVO_DIAGNOSTICS asks (see binding/diagnostic_route.hpp).
#pragma once

#include "binding/diagnostic_route.hpp"

namespace zarvo::rkcqf {

// Called once at import, with the interpreter lock held.
void install_diagnostics();

// Switches the route of rkcqf's lines.
void apply_diagnostic_mode(pybind::DiagnosticMode mode);

}  // namespace zarvo::rkcqf
