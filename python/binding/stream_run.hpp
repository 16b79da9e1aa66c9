// One stream_process-style run: the Python objects a stream fills, and the task that pulls the
// input through the pipeline and builds the DqzResults. Used by stream_process and by the guard.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "binding/async_source.hpp"
#include "binding/bridge.hpp"
#include "binding/fingerprint_dict.hpp"
#include "binding/gil.hpp"
#include "pipeline/release.hpp"
#include "pipeline/stream_types.hpp"

namespace zarvo::py {

namespace nb = nanobind;

// Python-side state of one stream, created at call time and released with the lock.
struct StreamObjects {
  PyRef generator;    // a synchronous iterator, or
  PyRef async_input;  // an async iterator or iterable, pumped on the caller's loop
  std::shared_ptr<AsyncChunkSource> async_source;  // its pump, once started
  bool pulls_may_block = false;
  PyRef input_blocks;
  PyRef json;
  std::unique_ptr<FingerprintDict> fingerprints;
  PyRef obo;
};

// The objects for `input`; raises the input errors at call time (lock held).
std::shared_ptr<StreamObjects> make_stream_objects(nb::handle input);

// Starts pumping an async input on the caller's loop (lock held; best on the loop's thread, when
// the run is spawned). Does nothing for other inputs, or once started.
void start_async_source(StreamObjects& objects);

// True when the stream's whole input is in memory (a file, a list or tuple of bytes) and small
// enough to be run inline (lock held).
bool fits_inline(const StreamObjects& objects);

// The call's identity and content type after defaults. Raises InputValueError for a direction
// other than "request" or "response"; a mime_type that is not a media type gives a diagnostic line.
pipeline::StreamArgs make_stream_args(std::optional<std::string> mime_type, std::optional<std::string> direction,
                                      std::optional<std::string> api_user, std::optional<std::string> api_id,
                                      std::optional<std::string> obo_user, std::optional<std::string> obo_api);

// Release mode of a run: released parts go to `sink`, and with `fail_closed` a decision that
// could not be made ends the run with pipeline::DecisionUnavailable.
struct ReleaseOptions {
  pipeline::PartSink* sink = nullptr;
  bool fail_closed = false;
  std::optional<std::chrono::milliseconds> decision_budget;
  // False: the run keeps no results (no fingerprints, JSON list or input blocks once handed out;
  // no lookup for the maps, no index file) and resolves to None.
  bool keep_results = true;
};

// Runs the stream and resolves to its DqzResults.
runtime::Task<PyRef> run_stream(std::shared_ptr<StreamObjects> objects, pipeline::StreamArgs args, TaskScope& scope,
                                std::optional<ReleaseOptions> release = std::nullopt);

}  // namespace zarvo::py
