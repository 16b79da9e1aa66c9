// Where the core's diagnostic lines go, chosen by ZARVO_DIAGNOSTICS when a module is imported and by
// set_diagnostics() at any time after:
//   stdout (default)  as printed: standard output, the filter core's lines on standard error
//   stderr            everything on standard error
//   logging           the `pyzarvo` logger (`rkcqf` for the fingerprint index's lines), at the level
//                     the line's text names, without that name
//   off               nowhere
// The pieces shared by both modules; each module installs its own sink (see util/output.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <cstdlib>
#include <optional>
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

#include "util/output.hpp"

namespace zarvo::py {

namespace nb = nanobind;

enum class DiagnosticMode { as_printed, to_stderr, to_logging, off };

// The route a value names; nullopt for one that names none.
inline std::optional<DiagnosticMode> parse_diagnostic_mode(std::string_view v) {
  if (v == "stdout" || v.empty()) return DiagnosticMode::as_printed;
  if (v == "stderr") return DiagnosticMode::to_stderr;
  if (v == "logging") return DiagnosticMode::to_logging;
  if (v == "off") return DiagnosticMode::off;
  return std::nullopt;
}

inline constexpr const char* kDiagnosticRoutes = "stdout, stderr, logging or off";

// The route ZARVO_DIAGNOSTICS names. A value that names none gives the default route and one line
// on standard error, unless `quiet` (the other module, already loaded, has said it).
inline DiagnosticMode diagnostic_mode_from_env(bool quiet) {
  const char* value = std::getenv("ZARVO_DIAGNOSTICS");
  const std::string_view v = value ? value : "";
  if (auto mode = parse_diagnostic_mode(v)) return *mode;
  if (!quiet) {
    std::string line = "[WARNING] ZARVO_DIAGNOSTICS=\"" + std::string(v) + "\" is not one of " + kDiagnosticRoutes +
                       "; diagnostics go to stdout\n";
    util::write_to(util::Stream::err, line);
  }
  return DiagnosticMode::as_printed;
}

// True when the named module is already imported (the other of pyzarvo and rkcqf).
inline bool module_loaded(const char* name) {
  PyObject* modules = PyImport_GetModuleDict();
  return modules != nullptr && PyDict_GetItemString(modules, name) != nullptr;
}

// A diagnostic line as logging takes it: the level its text names and the text without that name.
// The level is the first of ERROR, WARNING (WARN) or INFO that the line opens with, in brackets or
// before a colon or a blank, after at most one "name: " prefix ("json.parser: WARNING ...");
// other lines are INFO.
struct LeveledLine {
  int level = 20;
  std::string text;
};

inline LeveledLine leveled_line(std::string_view line) {
  struct Name { std::string_view word; int level; };
  static constexpr Name kNames[] = {{"ERROR", 40}, {"Error", 40}, {"WARNING", 30}, {"Warning", 30},
                                    {"WARN", 30},  {"INFO", 20},  {"Info", 20}};
  auto strip_at = [&](size_t at, std::string_view rest) -> std::optional<LeveledLine> {
    for (const Name& n : kNames) {
      for (std::string_view form : {std::string_view("["), std::string_view("")}) {
        if (rest.substr(0, form.size()) != form) continue;
        std::string_view after = rest.substr(form.size());
        if (after.substr(0, n.word.size()) != n.word) continue;
        after.remove_prefix(n.word.size());
        if (!form.empty()) {
          if (after.empty() || after.front() != ']') continue;
          after.remove_prefix(1);
        } else if (!after.empty() && after.front() == ':') {
          after.remove_prefix(1);
        } else if (after.empty() || after.front() != ' ') {
          continue;
        }
        while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
        return LeveledLine{n.level, std::string(line.substr(0, at)) + std::string(after)};
      }
    }
    return std::nullopt;
  };
  if (auto l = strip_at(0, line)) return *l;
  const size_t colon = line.find(": ");
  if (colon != std::string_view::npos && colon < 48 && line.substr(0, colon).find(' ') == std::string_view::npos) {
    if (auto l = strip_at(colon + 2, line.substr(colon + 2))) return *l;
  }
  return LeveledLine{20, std::string(line)};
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
    const LeveledLine l = leveled_line(line);
    const int level = l.level;
    logger.attr("log")(level, nb::str(l.text.data(), l.text.size()));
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

// Adds set_diagnostics(route) to `module`: `apply` switches this module's route; the other module,
// when loaded, is switched too (through its _apply_diagnostics), and ZARVO_DIAGNOSTICS is set, so
// that a module imported later starts on the same route.
inline void def_set_diagnostics(nb::module_& module, const char* other, void (*apply)(DiagnosticMode)) {
  module.def(
      "_apply_diagnostics",
      [apply](const std::string& route) {
        if (auto mode = parse_diagnostic_mode(route)) apply(*mode);
      },
      nb::arg("route"));
  module.def(
      "set_diagnostics",
      [apply, other](nb::handle route) {
        if (!PyUnicode_Check(route.ptr()) || !parse_diagnostic_mode(nb::cast<std::string>(route)) ||
            nb::cast<std::string>(route).empty()) {
          nb::object repr = nb::steal(PyObject_Repr(route.ptr()));
          throw nb::value_error(("route must be one of " + std::string(kDiagnosticRoutes) + ", not " +
                                 (repr.is_valid() ? nb::cast<std::string>(repr) : std::string("?")))
                                    .c_str());
        }
        const std::string text = nb::cast<std::string>(route);
        apply(*parse_diagnostic_mode(text));
        nb::module_::import_("os").attr("environ")["ZARVO_DIAGNOSTICS"] = route;
        if (module_loaded(other)) nb::module_::import_(other).attr("_apply_diagnostics")(route);
      },
      nb::arg("route"),
      nb::sig("def set_diagnostics(route)"),
      "Sends the library's diagnostic lines to `route` from now on: 'stdout' (as printed), 'stderr',\n"
      "'logging' (the pyzarvo and rkcqf loggers, at the level each line names) or 'off'. Applies to\n"
      "pyzarvo, rkcqf and zarvo_guard alike, and to a module imported later.");
}

// Sinks of the modes that need no interpreter.
inline void sink_to_stderr(util::Stream, util::Origin, std::string_view text) {
  util::write_to(util::Stream::err, text);
}
inline void sink_off(util::Stream, util::Origin, std::string_view) {}

}  // namespace zarvo::py
