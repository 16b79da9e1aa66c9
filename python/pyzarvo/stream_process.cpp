// stream_process(): pulls a stream from a generator or file through the pipeline and resolves to
// a DqzResults. Python objects are touched only in short sections with the interpreter lock;
// everything else runs in the core pipeline.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <fmt/format.h>
#include <memory>

#include "bindings.hpp"
#include "bridge.hpp"
#include "dqz_results.hpp"
#include "fingerprint_dict.hpp"
#include "inputs.hpp"
#include "json_to_py.hpp"
#include "pipeline/stream_pipeline.hpp"
#include "runtime/checkpoint.hpp"
#include "runtime/side_by_side.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

constexpr size_t kMaxBatchChunks = 64;
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr auto kMaxBatchTime = std::chrono::milliseconds(2);
constexpr size_t kYieldBytes = 1 << 20;

// Python-side state of one stream, created at call time and released with the lock.
struct StreamObjects {
  PyRef generator;
  PyRef input_blocks;
  PyRef json;
  std::unique_ptr<FingerprintDict> fingerprints;
  PyRef obo;
};

// Applies one step's output to the Python containers (lock held).
void apply(const StreamObjects& objects, pipeline::StepOutput& step, bool json_enabled) {
  if (json_enabled) {
    for (const auto& value : step.json_values)
      if (PyList_Append(objects.json.get(), json_value_to_py(value).ptr()) != 0) throw nb::python_error();
  }
  objects.fingerprints->merge(step.blocks);
  for (auto& update : step.obo_updates) {
    nb::dict obo = nb::borrow<nb::dict>(objects.obo.get());
    obo["obo.user.name"] = nb::str(update.user.data(), update.user.size());
    obo["obo.api.id"] = nb::str(update.api.data(), update.api.size());
    if (!update.redact_nmers.empty()) {
      nb::list nmers;
      for (const auto& n : update.redact_nmers) nmers.append(nb::str(n.data(), n.size()));
      obo["obo.redact.nmers"] = nmers;
    }
  }
}

// The next chunk of the generator as plain bytes, or nothing at the end (lock held).
std::optional<nb::bytes> next_chunk(const StreamObjects& objects) {
  PyObject* item = PyIter_Next(objects.generator.get());
  if (item == nullptr) {
    if (PyErr_Occurred()) throw nb::python_error();
    return std::nullopt;
  }
  nb::object owned = nb::steal(item);
  if (!PyBytes_Check(item)) throw type_error(not_bytes_message(item));
  return as_plain_bytes(owned);
}

// Chunks read from the generator, kept alive by their references; `views` are their bytes.
struct ChunkBatch {
  std::vector<PyRef> chunks;
  std::vector<std::span<const uint8_t>> views;

  // Lock held.
  void drop() {
    for (auto& chunk : chunks) Py_DECREF(chunk.release());
    chunks.clear();
    views.clear();
  }
};

// Reads the next batch into `batch` (empty on entry) and appends its chunks to the input blocks
// list; true when the generator is exhausted (lock held).
bool read_batch(const StreamObjects& objects, ChunkBatch& batch) {
  const auto started = std::chrono::steady_clock::now();
  size_t bytes = 0;
  while (batch.chunks.size() < kMaxBatchChunks && bytes < kMaxBatchBytes) {
    auto next = next_chunk(objects);
    if (!next) return true;
    if (PyList_Append(objects.input_blocks.get(), next->ptr()) != 0) throw nb::python_error();
    bytes += next->size();
    // The bytes object stays alive through the batch's reference; its buffer is immutable.
    batch.views.emplace_back(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(next->ptr())),
                             static_cast<size_t>(PyBytes_GET_SIZE(next->ptr())));
    batch.chunks.push_back(PyRef::from(*next));
    if (std::chrono::steady_clock::now() - started > kMaxBatchTime) break;
  }
  return false;
}

runtime::Task<PyRef> run_stream(std::shared_ptr<StreamObjects> objects, pipeline::StreamArgs args,
                                TaskScope& scope) {
  auto config = co_await task_config();
  pipeline::StreamPipeline pipeline(config, std::move(args));
  co_await pipeline.setup();
  const bool json_enabled = pipeline.json_enabled();

  // Chunks are read ahead in small batches so that one section with the lock serves several
  // chunks: taking the lock is cheap when the event loop idles, but costs a thread switch
  // interval when other Python threads are busy. A slow generator still yields one chunk per
  // section, because a batch also ends after a short time.
  //
  // The section with the lock for batch N+1 (which also turns batch N-1's output into Python
  // objects) runs while the stages work on batch N; when the stages cannot suspend, the stages'
  // two halves and that section run side by side on the runtime's workers.
  ChunkBatch current, next, retired;  // retired: references to drop in the next section
  pipeline::StepOutput produced, finished;
  bool exhausted = false;
  auto python_section = [&] {
    scope.python([&] {
      retired.drop();
      apply(*objects, finished, json_enabled);
      if (!exhausted) exhausted = read_batch(*objects, next);
    });
    finished.clear();
  };

  python_section();
  std::swap(current, next);
  while (!current.chunks.empty()) {
    try {
      if (pipeline.cpu_only()) {
        // A named list: g++ 12 mishandles braced temporaries inside a co_await expression.
        // The section with the lock is usually the longest job, so it goes first. A failure of
        // this batch's stages comes before one of reading the next batch.
        std::vector<runtime::Job> jobs;
        jobs.emplace_back(python_section);
        jobs.emplace_back([&] { pipeline.hash_chunks(current.views); });
        jobs.emplace_back([&] { pipeline.cut_chunks(current.views, produced); });
        auto errors = co_await runtime::run_side_by_side(std::move(jobs));
        if (errors[2]) std::rethrow_exception(errors[2]);
        if (errors[1]) std::rethrow_exception(errors[1]);
        if (errors[0]) std::rethrow_exception(errors[0]);
      } else {
        python_section();
        size_t since_yield = 0;
        for (const auto& view : current.views) {
          co_await pipeline.process_chunk(view, produced);
          // Yield (and notice a cancellation) about once per MiB: a yield per 8 KiB chunk costs
          // more in thread wake-ups than the chunk's own work.
          since_yield += view.size();
          if (since_yield >= kYieldBytes) {
            since_yield = 0;
            co_await runtime::checkpoint();
          }
        }
      }
    } catch (const pipeline::StreamError& e) {
      throw runtime_error(e.message);
    }
    std::swap(finished, produced);
    std::swap(retired, current);
    std::swap(current, next);
    // Every batch ends with a yield, so a slow generator is not pulled long after a cancel.
    co_await runtime::checkpoint();
  }

  auto end = co_await pipeline.finish_stream();
  std::vector<uint64_t> nmers;
  scope.python([&] {
    retired.drop();
    apply(*objects, finished, json_enabled);
    apply(*objects, end.tail, json_enabled);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(objects->fingerprints->dict(), &pos, &key, &value)) {
      unsigned long long n = PyLong_AsUnsignedLongLong(key);
      if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
      if (n < (1ULL << 63)) nmers.push_back(n);
    }
  });
  auto maps = co_await pipeline.lookup(nmers);
  std::optional<std::string> index_filename;
  try {
    index_filename = pipeline.write_index(end.digest, nmers);
  } catch (const pipeline::StreamError& e) {
    throw runtime_error(e.message);
  }

  co_return scope.python([&] {
    DqzResults results;
    results.sha256 = std::move(end.digest);
    results.input_blocks = nb::borrow<nb::list>(objects->input_blocks.get());
    if (json_enabled) results.json = nb::borrow<nb::list>(objects->json.get());
    results.fingerprints = nb::borrow<nb::dict>(objects->fingerprints->dict());
    objects->fingerprints->release();
    if (pipeline.obo_enabled()) results.obo = nb::borrow<nb::dict>(objects->obo.get());
    results.index_filename = std::move(index_filename);
    results.nmer_to_edges = std::move(maps.nmer_to_edges);
    results.edge_to_auth = std::move(maps.edge_to_auth);
    return PyRef::steal(nb::cast(std::move(results)).release().ptr());
  });
}

nb::object stream_process(nb::handle input, std::optional<std::string> mime_type,
                          std::optional<std::string> direction, std::optional<std::string> api_user,
                          std::optional<std::string> api_id, std::optional<std::string> obo_user,
                          std::optional<std::string> obo_api) {
  auto objects = std::make_shared<StreamObjects>();
  objects->input_blocks = PyRef::from(nb::list());
  objects->json = PyRef::from(nb::list());
  objects->fingerprints = std::make_unique<FingerprintDict>(PyRef::from(nb::dict()));
  objects->obo = PyRef::from(nb::dict());
  objects->generator = PyRef::from(normalize_input_to_generator(input));

  pipeline::StreamArgs args;
  if (mime_type) args.mime_type = *mime_type;
  if (direction) args.direction = *direction;
  if (api_user) args.api_user = *api_user;
  if (api_id) args.api_id = *api_id;
  if (obo_user) args.obo_user = *obo_user;
  if (obo_api) args.obo_api = *obo_api;
  if (args.direction != "request" && args.direction != "response" && args.api_user != "DISABLED" &&
      args.api_id != "DISABLED")
    throw nb::builtin_exception(
        nb::exception_type::runtime_error,
        fmt::format("Invalid direction: {}. Must be either 'request' or 'response'", args.direction).c_str());

  return spawn_awaitable([objects, args](TaskScope& scope) -> runtime::Task<PyRef> {
    co_return co_await run_stream(objects, args, scope);
  });
}

}  // namespace

void bind_stream_process(nb::module_& m) {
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
