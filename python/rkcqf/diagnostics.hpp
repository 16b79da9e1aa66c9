// Routes rkcqf's diagnostic lines as ZARVO_DIAGNOSTICS asks (see common/diagnostics.hpp).
#pragma once

namespace zarvo::rkcqf {

// Called once at import, with the interpreter lock held.
void install_diagnostics();

}  // namespace zarvo::rkcqf
