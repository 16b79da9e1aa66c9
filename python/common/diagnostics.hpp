// Where the core's diagnostic lines go, chosen once per process by ZARVO_DIAGNOSTICS:
//   stdout (default)  as printed: standard output, the filter core's lines on standard error
//   stderr            everything on standard error
//   logging           the `pyzarvo` logger (`rkcqf` for the fingerprint index's lines), at the level
//                     the line's prefix names, text unchanged
//   off               nowhere
// The pieces shared by both modules; each module installs its own sink (see util/output.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "util/output.hpp"

namespace zarvo::pybind {

namespace nb = nanobind;

enum class DiagnosticMode { as_printed, to_stderr, to_logging, off };

inline DiagnosticMode diagnostic_mode_from_env() {
  const char* value = std::getenv("ZARVO_DIAGNOSTICS");
  std::string_view v = value ? value : "";
  if (v == "stderr") return DiagnosticMode::to_stderr;
  if (v == "logging") return DiagnosticMode::to_logging;
  if (v == "off") return DiagnosticMode::off;
  return DiagnosticMode::as_printed;  // "stdout", unset or unknown
}

// The logging level a line's prefix names (logging.ERROR, WARNING or INFO).
inline int diagnostic_level(std::string_view line) {
  auto starts = [&](std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; };
  if (starts("[ERROR]") || starts("ERROR:")) return 40;
  if (starts("[WARN]") || starts("[WARNING]") || starts("WARNING:") || starts("Warning:")) return 30;
  return 20;
}

inline const char* diagnostic_logger(util::Origin origin) {
  return origin == util::Origin::index ? "rkcqf" : "pyzarvo";
}

// Calls `fn(line)` for each line of `text` without its line break.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Hands `line` to its logger; `repeats` more identical lines are reported as one record after it.
// Interpreter lock held. False when logging failed (the caller falls back to standard error).
inline bool log_diagnostic(util::Origin origin, std::string_view line, size_t repeats = 0) {
#if PY_VERSION_HEX >= 0x030D0000
  if (Py_IsFinalizing()) return false;
#else
  if (_Py_IsFinalizing()) return false;
#endif
  try {
    nb::object logger = nb::module_::import_("logging").attr("getLogger")(diagnostic_logger(origin));
    const int level = diagnostic_level(line);
    logger.attr("log")(level, nb::str(line.data(), line.size()));
    if (repeats > 0) logger.attr("log")(level, "(previous message repeated %d more times)", repeats);
    return true;
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("pyzarvo diagnostics");
    return false;
  }
}

// The text a line falls back to when it cannot be logged.
inline void write_fallback(std::string_view line, size_t repeats) {
  std::string text(line);
  text.push_back('\n');
  for (size_t i = 0; i < repeats; ++i) util::write_to(util::Stream::err, text);
  util::write_to(util::Stream::err, text);
}

// Sinks of the modes that need no interpreter.
inline void sink_to_stderr(util::Stream, util::Origin, std::string_view text) {
  util::write_to(util::Stream::err, text);
}
inline void sink_off(util::Stream, util::Origin, std::string_view) {}

}  // namespace zarvo::pybind
