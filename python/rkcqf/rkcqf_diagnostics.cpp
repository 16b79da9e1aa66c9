// rkcqf's diagnostics sink. Every PyCQF method runs on the calling Python thread with the
// interpreter lock held, so in logging mode a line is logged on the spot.
#include "rkcqf_diagnostics.hpp"

#include "binding/diagnostic_route.hpp"

namespace zarvo::py::rkcqf {
namespace {

namespace pb = zarvo::py;

void sink_to_logging(util::Stream, util::Origin origin, std::string_view text) {
  pb::for_each_line(text, [&](std::string_view line) {
    if (!PyGILState_Check() || !pb::log_diagnostic(origin, line)) pb::write_fallback(line, 0);
  });
}

}  // namespace

void apply_diagnostic_mode(pb::DiagnosticMode mode) {
  switch (mode) {
    case pb::DiagnosticMode::as_printed: util::set_sink(nullptr); break;
    case pb::DiagnosticMode::to_stderr: util::set_sink(&pb::sink_to_stderr); break;
    case pb::DiagnosticMode::to_logging: util::set_sink(&sink_to_logging); break;
    case pb::DiagnosticMode::off: util::set_sink(&pb::sink_off); break;
  }
}

void install_diagnostics() { apply_diagnostic_mode(pb::diagnostic_mode_from_env(pb::module_loaded("pyzarvo"))); }

}  // namespace zarvo::py::rkcqf
