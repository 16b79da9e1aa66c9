// stream_process(): a stream's run resolving to a DqzResults.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "binding/stream_run.hpp"

namespace zarvo::py {
namespace {

// Each optional string is empty when Python passes None, which is the default for every keyword
// argument bound below.
nb::object stream_process(nb::handle input, std::optional<std::string> mime_type,
                          std::optional<std::string> direction, std::optional<std::string> api_user,
                          std::optional<std::string> api_id, std::optional<std::string> obo_user,
                          std::optional<std::string> obo_api) {
  auto objects = make_stream_objects(input);
  auto args = make_stream_args(std::move(mime_type), std::move(direction), std::move(api_user), std::move(api_id),
                               std::move(obo_user), std::move(obo_api));
  // The body captures objects and args by copy, so the task keeps its own copies of what it reads
  // after this call has returned.
  TaskBody body = [objects, args](TaskScope& scope) -> runtime::Task<PyRef> {
    co_return co_await run_stream(objects, args, scope);
  };
  // A small input already in memory goes through right away, unless a stage waits on I/O (the
  // run then starts over on the workers before reading anything).
  if (fits_inline(*objects)) return run_inline(std::move(body));
  // Only the awaitable path starts the async source, and it does so before the task is spawned, so
  // the body's run never sees an unstarted source; the inline path never calls it.
  start_async_source(*objects);
  return spawn_awaitable(std::move(body));
}

}  // namespace

void bind_stream_process(nb::module_& m) {
  // Every keyword default is nb::none(), which reaches stream_process as an empty std::optional.
  m.def("stream_process", &stream_process, nb::arg("filename_or_generator"), nb::arg("mime_type") = nb::none(),
        nb::arg("direction") = nb::none(), nb::arg("api_user") = nb::none(), nb::arg("api_id") = nb::none(),
        nb::arg("obo_user") = nb::none(), nb::arg("obo_api") = nb::none(),
        nb::sig("def stream_process(filename_or_generator, mime_type=None, direction=None, api_user=None, "
                "api_id=None, obo_user=None, obo_api=None)"),
        "Stream content through the processing pipeline.\n\n"
        "Computes the SHA-256 of the whole content, cuts it (or, for JSON, its long string values) into\n"
        "content-defined blocks with 64-bit fingerprints, runs the OBO checks and optionally writes an\n"
        "index file. Returns an awaitable resolving to a DqzResults.");
}

}  // namespace zarvo::py
