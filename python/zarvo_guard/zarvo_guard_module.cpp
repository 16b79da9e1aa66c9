// The zarvo_guard extension module. It is compiled into pyzarvo's library, so that it shares the
// worker runtime, the bridge and the configuration that pyzarvo.configure publishes; the small
// zarvo_guard library that Python imports (loader/) hands its initialisation over to this one.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "binding/error_classes.hpp"
#include "guard_stream.hpp"
#include "ready_awaitable.hpp"
#include "util/output.hpp"
#include "util/utf8.hpp"

namespace nb = nanobind;
using zarvo::py::guard::GuardPart;
using zarvo::py::guard::GuardStream;

namespace {

// The decision budget when neither the call nor ZARVO_DECISION_BUDGET names one.
constexpr double kDefaultBudgetSeconds = 2.0;

// Accepts only finite seconds above zero and up to 86400 (one day). NaN and infinities fail
// isfinite, and 0 or negative values fail the lower bound. So 0.0 and 86400.5 are rejected, while
// 86400 is accepted.
bool is_budget(double seconds) { return std::isfinite(seconds) && seconds > 0 && seconds <= 86400; }

// The budget of one decision: the argument, else ZARVO_DECISION_BUDGET (seconds), else the default.
std::chrono::milliseconds decision_budget(std::optional<double> argument) {
  // An explicit argument wins outright. An invalid argument raises instead of falling back to the
  // environment or the default.
  if (argument) {
    if (!is_budget(*argument))
      zarvo::py::raise_error(zarvo::py::ErrorClass::input_value, "decision_budget must be a number of seconds greater than 0 (at most a day)");
    // ceil rounds up to whole milliseconds, so a tiny positive budget never becomes zero. For
    // example, 0.0001 s is 0.1 ms, which becomes 1 ms, and 1.5 s becomes 1500 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(*argument * 1000)));
  }
  double seconds = kDefaultBudgetSeconds;
  if (auto text = zarvo::util::getenv_utf8("ZARVO_DECISION_BUDGET")) {
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // The variable must parse as a whole. end == start rejects empty or non-numeric text, and *end
    // != '\0' rejects trailing characters such as "2s". For example, "0.5" gives 500 ms, while
    // "abc", "2s" or "-1" keep the default.
    if (end != text->c_str() && *end == '\0' && is_budget(value)) {
      seconds = value;
    } else {
      // The function-local static once_flag makes the warning print at most once per process.
      // Later calls with a bad variable fall back silently, even though every guard() call runs
      // this function.
      static std::once_flag warned;
      std::call_once(warned, [&] {
        zarvo::util::print_err_line(fmt::format(
            "[WARNING] ZARVO_DECISION_BUDGET is not a number of seconds: {:?}; the default of {} s applies",
            *text, kDefaultBudgetSeconds));
      });
    }
  }
  // With no argument and no usable variable, the default of 2.0 s gives 2000 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// Builds the release options, turns the source and metadata into stream objects and arguments, and
// returns a heap GuardStream. Python owns that object through the take_ownership policy on the
// binding.
GuardStream* guard(nb::handle source, std::string direction, std::optional<std::string> api_user,
                   std::optional<std::string> api_id, std::optional<std::string> obo_user,
                   std::optional<std::string> obo_api, std::optional<std::string> mime_type, bool fail_closed,
                   std::optional<double> budget, bool results) {
  zarvo::py::ReleaseOptions release;
  release.fail_closed = fail_closed;
  release.keep_results = results;
  // The budget is resolved before the source is converted, so an invalid decision_budget raises
  // before make_stream_objects touches the source.
  release.decision_budget = decision_budget(budget);
  auto objects = zarvo::py::make_stream_objects(source);
  auto args = zarvo::py::make_stream_args(std::move(mime_type), std::move(direction), std::move(api_user),
                                          std::move(api_id), std::move(obo_user), std::move(obo_api));
  return new GuardStream(std::move(objects), std::move(args), release);
}

}  // namespace

NB_MODULE(zarvo_guard, m) {
  m.doc() =
      "Guarded streams: content handed back part by part as soon as it is decided, with the blocks the\n"
      "caller may not see replaced by redaction markers.";

  m.attr("__version__") = ZARVO_VERSION;
  zarvo::py::load_error_classes(m);
  // The class is read only after load_error_classes has run on the module. It is kept in a
  // variable of the guard namespace.
  zarvo::py::guard::guard_unavailable_type = zarvo::py::error_class(zarvo::py::ErrorClass::guard_unavailable);

  // ready_value casts a ReadyAwaitable to Python, which needs this class registered first. aclose,
  // __aenter__ and __aexit__ below all return such objects.
  zarvo::py::guard::bind_ready_awaitable(m);

  // With self_awaitable_slots, `await part` gives back the part itself at once, without suspending
  // the awaiting coroutine.
  nb::class_<GuardPart>(m, "GuardPart", "A decided piece of content.",
                        nb::type_slots(zarvo::py::guard::self_awaitable_slots))
      .def_ro("data", &GuardPart::data, "The bytes that may be forwarded (after redaction).")
      .def_ro("obo_user", &GuardPart::obo_user, "The user the content is handled for (None while OBO is off).")
      .def_ro("obo_api", &GuardPart::obo_api, "The API the content is handled for (None while OBO is off).")
      .def_ro("redacted", &GuardPart::redacted, "Decimal identifiers of the nmers redacted in this part.")
      .def("__repr__", [](const GuardPart& p) {
        // Only the byte count of data is shown, never the content itself.
        return nb::str("GuardPart(data=<{} bytes>, obo_user={!r}, obo_api={!r}, redacted={!r})")
            .format(p.data.size(), p.obo_user, p.obo_api, p.redacted);
      });

  // __aiter__ returns the stream itself and __anext__ is GuardStream::next. The async-context and
  // aclose methods return already complete awaitables, so `async with` never yields to the event
  // loop.
  nb::class_<GuardStream>(m, "GuardStream", "An async iterator of GuardPart; see guard().")
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", &GuardStream::next)
      .def_prop_ro("results", &GuardStream::results,
                   "The stream's DqzResults (sha256, fingerprints, json, obo, ...) once every part has been taken,\n"
                   "when the stream was opened with results=True.")
      .def("aclose", [](GuardStream& s) {
        // The stream is closed when aclose() is called, not when its result is awaited. The
        // awaitable only delivers None.
        s.close();
        return zarvo::py::guard::ready_value(nb::none());
      }, "Stops the stream: nothing more is pulled or decided. A consumer awaiting a part meanwhile gets a\n"
         "RuntimeError (its parts are not all of the content); a later __anext__ ends the iteration.")
      .def("__aenter__", [](nb::handle self) { return zarvo::py::guard::ready_value(nb::borrow(self)); })
      .def("__aexit__", [](GuardStream& s, nb::args) {
        // The exception arguments are ignored and None is returned, which is falsy, so an
        // exception raised in the `async with` body still propagates.
        s.close();
        return zarvo::py::guard::ready_value(nb::none());
      });

  // Only source is positional, and direction is a required keyword. The others default to None or
  // False, and None budget defers to the variable or default.
  m.def("guard", &guard, nb::arg("source"), nb::kw_only(), nb::arg("direction"), nb::arg("api_user") = nb::none(),
        nb::arg("api_id") = nb::none(), nb::arg("obo_user") = nb::none(), nb::arg("obo_api") = nb::none(),
        nb::arg("mime_type") = nb::none(), nb::arg("fail_closed") = false,
        nb::arg("decision_budget") = nb::none(), nb::arg("results") = false, nb::rv_policy::take_ownership,
        "Guards a stream: `async for part in guard(...)` gives the content back as GuardPart objects, each\n"
        "as soon as the blocks covering it are decided, redacted where the caller may not see them.\n\n"
        "`source` is anything pyzarvo.stream_process accepts. The guard decides on the text a reader\n"
        "gets: JSON bodies decoded, the deltas of a streamed answer put together, other content as it\n"
        "is; each text waits at most for its pending tail (less than one block). With OBO off for the\n"
        "stream, parts are the input chunks as they come. `decision_budget` (seconds; default the\n"
        "ZARVO_DECISION_BUDGET variable, else 2) bounds each decision, its database statement and\n"
        "graph lookup with their retries; a decision not made within it counts as one that failed.\n"
        "With fail_closed=True, a decision that cannot be made raises GuardUnavailable before any\n"
        "further content is given. With results=True, `results` holds the stream's DqzResults after\n"
        "the loop; without, the guard keeps only what it holds back, whatever the stream's length.");
}
