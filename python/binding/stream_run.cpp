// A stream's run: pulls a generator, async source or file through the pipeline and resolves to a
// DqzResults. Python objects are touched only in short sections with the interpreter lock;
// everything else runs in the core pipeline.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <fmt/format.h>
#include <atomic>
#include <memory>

#include "binding/stream_run.hpp"
#include "service/api_config.hpp"
#include "util/media_type.hpp"
#include "util/output.hpp"

#include "binding/async_source.hpp"
#include "binding/bridge.hpp"
#include "binding/dqz_results.hpp"
#include "binding/task_errors.hpp"
#include "binding/fingerprint_dict.hpp"
#include "binding/inputs.hpp"
#include "binding/json_to_py.hpp"
#include "binding/obo_result.hpp"
#include "pipeline/stream_driver.hpp"
#include "runtime/blocking_pool.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

// How much one read may gather. A stream that hands its content back (release mode) reads
// promptly instead: a source that may wait (a generator on a socket, an async source) gives one
// chunk, or what it has at once, per read, so that no chunk waits for the next one to arrive.
struct BatchLimits {
  size_t chunks;
  size_t bytes;
  std::chrono::milliseconds time;
};
constexpr BatchLimits kGathering{.chunks = 64, .bytes = 1 << 20, .time = std::chrono::milliseconds(2)};
constexpr BatchLimits kPrompt{.chunks = 1, .bytes = 1 << 20, .time = std::chrono::milliseconds(0)};


// Appends the step's snapshots not handed back yet to the JSON list (lock held).
void apply_snapshots(const StreamObjects& objects, pipeline::StepOutput& step) {
  // Each snapshot is built from the one before it, the list's last item, sharing its objects.
  PyObject* list = objects.json.get();
  for (; step.json_handed_back < step.json_snapshots.size(); ++step.json_handed_back) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    nb::handle previous = size > 0 ? nb::handle(PyList_GET_ITEM(list, size - 1)) : nb::handle();
    const auto& snapshot = step.json_snapshots[step.json_handed_back];
    if (PyList_Append(list, flat_snapshot_to_py(previous, snapshot).ptr()) != 0) throw nb::python_error();
  }
}

// Applies one step's output to the Python containers (lock held). Without results, only the
// decisions are kept.
void apply(const StreamObjects& objects, pipeline::StepOutput& step, bool json_enabled, bool keep_results) {
  if (keep_results) {
    if (json_enabled) apply_snapshots(objects, step);
    objects.fingerprints->merge(step.blocks);
  }
  for (auto& update : step.obo_updates)
    write_obo_result(nb::borrow<nb::dict>(objects.obo.get()), update.user, update.api, update.redact_nmers);
}

// Chunks read from the source, kept alive by their references; `views` are their bytes.
struct ChunkBatch {
  std::vector<PyRef> chunks;
  std::vector<std::span<const uint8_t>> views;

  // Appends `item` (it must be bytes) to the batch and to the input blocks list (lock held).
  void add(const StreamObjects& objects, PyObject* item) {
    if (!PyBytes_Check(item)) throw task_error(ErrorClass::input_type, not_bytes_message(item));
    nb::bytes chunk = as_plain_bytes(item);
    if (PyList_Append(objects.input_blocks.get(), chunk.ptr()) != 0) throw nb::python_error();
    // The bytes object stays alive through the batch's reference; its buffer is immutable.
    views.emplace_back(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(chunk.ptr())),
                       static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr())));
    chunks.push_back(PyRef::from(chunk));
  }

  // Lock held.
  void drop() {
    for (auto& chunk : chunks) Py_DECREF(chunk.release());
    chunks.clear();
    views.clear();
  }
};

// Reads the next batch of a synchronous iterator into `batch` (empty on entry); true when the
// iterator is exhausted (lock held).
bool read_batch(const StreamObjects& objects, ChunkBatch& batch, const BatchLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  size_t bytes = 0;
  while (batch.chunks.size() < limits.chunks && bytes < limits.bytes) {
    PyObject* item = PyIter_Next(objects.generator.get());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return true;
    }
    nb::object owned = nb::steal(item);
    batch.add(objects, item);
    bytes += batch.views.back().size();
    if (std::chrono::steady_clock::now() - started > limits.time) break;
  }
  return false;
}

// The Python side of a stream as the driver's chunk source.
//
// Where the next batch comes from decides where the exchange runs: a list or tuple iterator (files
// and in-memory input) is read on a worker; any other synchronous iterator may block (a generator
// waiting for a socket), so it is read on a blocking thread; an async source is awaited on the
// caller's loop. Each exchange is one section with the lock: taking the lock is cheap when the
// event loop idles, but costs a thread switch interval when other Python threads are busy.
class PyChunkSource final : public pipeline::ChunkSource {
 public:
  PyChunkSource(std::shared_ptr<StreamObjects> objects, TaskScope& scope, bool json_enabled, bool prompt,
                bool keep_results)
      : objects_(std::move(objects)),
        scope_(scope),
        json_enabled_(json_enabled),
        keep_results_(keep_results),
        limits_(prompt && reads() != Reads::here ? kPrompt : kGathering) {
    // Started when the run was spawned; here only for a caller that did not.
    if (objects_->async_input && !objects_->async_source) scope_.python([&] { start_async_source(*objects_); });
    async_source_ = objects_->async_source.get();
  }

  // The run is over: the source is read no further, however it ended.
  ~PyChunkSource() override {
    if (async_source_ != nullptr) async_source_->stop();
  }
  PyChunkSource(const PyChunkSource&) = delete;
  PyChunkSource& operator=(const PyChunkSource&) = delete;

  Reads reads() const override {
    if (objects_->async_input) return Reads::suspends;
    return objects_->pulls_may_block ? Reads::may_block : Reads::here;
  }

  void exchange(pipeline::StepOutput& finished) override {
    scope_.python([&] {
      apply_finished(finished);
      if (!exhausted_) exhausted_ = read_batch(*objects_, next_, limits_);
    });
  }

  runtime::Task<void> exchange_async(pipeline::StepOutput& finished) override {
    // The chunks are let go on the loop, and a stream that keeps no results has nothing to apply
    // but its decisions, which nobody reads: such a stream reads without the lock.
    async_source_->retire(std::move(retired_.chunks));
    retired_.views.clear();
    if (keep_results_) scope_.python([&] { apply(*objects_, finished, json_enabled_, keep_results_); });
    if (exhausted_) co_return;
    // An async source gives what it has at once: the items already there, within the time limit.
    auto pulled = co_await async_source_->next_batch(kGathering.chunks, kGathering.bytes, limits_.time);
    next_.chunks = std::move(pulled.chunks);
    next_.views = std::move(pulled.views);
    exhausted_ = pulled.exhausted;
  }

  void snapshots_ready(pipeline::StepOutput& produced) override {
    // On the caller's own thread, which holds the lock throughout (a small call run inline), the
    // snapshots go into the JSON list while their texts are cut beside it.
    if (!json_enabled_ || !keep_results_ || !running_inline()) return;
    scope_.python([&] { apply_snapshots(*objects_, produced); });
  }

  std::span<const pipeline::ChunkView> current() const override { return current_.views; }

  void advance() override {
    std::swap(retired_, current_);
    std::swap(current_, next_);
  }

  // The last section: what is still to apply (lock held).
  void apply_rest(pipeline::StepOutput& unapplied, pipeline::StepOutput& tail) {
    apply_finished(unapplied);
    apply(*objects_, tail, json_enabled_, keep_results_);
  }

 private:
  // Lets go of the retired batch and applies the finished output (lock held).
  void apply_finished(pipeline::StepOutput& finished) {
    retired_.drop();
    apply(*objects_, finished, json_enabled_, keep_results_);
  }

  std::shared_ptr<StreamObjects> objects_;
  TaskScope& scope_;
  const bool json_enabled_;
  const bool keep_results_;
  const BatchLimits limits_;
  AsyncChunkSource* async_source_ = nullptr;  // objects_'s, when the input is async
  ChunkBatch current_, next_, retired_;  // retired: references to drop in the next section
  bool exhausted_ = false;
};

}  // namespace

std::shared_ptr<StreamObjects> make_stream_objects(nb::handle input) {
  auto objects = std::make_shared<StreamObjects>();
  objects->input_blocks = PyRef::from(nb::list());
  objects->json = PyRef::from(nb::list());
  objects->fingerprints = std::make_unique<FingerprintDict>(PyRef::from(nb::dict()));
  objects->obo = PyRef::from(nb::dict());
  if (auto iterator = normalize_sync_or_async_input(input)) {
    objects->pulls_may_block = pulls_may_block(*iterator);
    objects->generator = PyRef::from(*iterator);
  } else {
    objects->async_input = PyRef::from(input);
  }

  return objects;
}

void start_async_source(StreamObjects& objects) {
  if (!objects.async_input || objects.async_source) return;
  objects.async_source = std::make_shared<AsyncChunkSource>(nb::handle(objects.async_input.get()),
                                                            PyRef::from(caller_loop()),
                                                            PyRef::borrow(objects.input_blocks.get()));
}

bool fits_inline(const StreamObjects& objects) {
  return objects.generator && in_memory_within(nb::handle(objects.generator.get()), kInlineBytes);
}

namespace {

// A content type that is not a media type is read as content of no known type; said for the first
// few such calls of the process only, since the value often comes from a client.
void warn_not_a_media_type(const std::string& mime_type) {
  constexpr int kShown = 8;
  static std::atomic<int> shown{0};
  const int n = shown.fetch_add(1, std::memory_order_relaxed);
  if (n < kShown) {
    util::print_line(fmt::format("[WARNING] mime_type {:?} is not a media type (type/subtype); the content is read "
                                 "as untyped{}", mime_type, n + 1 == kShown ? " (further ones are not shown)" : ""));
  }
}

}  // namespace

pipeline::StreamArgs make_stream_args(std::optional<std::string> mime_type, std::optional<std::string> direction,
                                      std::optional<std::string> api_user, std::optional<std::string> api_id,
                                      std::optional<std::string> obo_user, std::optional<std::string> obo_api) {
  pipeline::StreamArgs args;
  if (mime_type) args.mime_type = *mime_type;
  // Checked whatever the configuration, so that a call that passes with OBO off passes with it on.
  const std::string direction_text = direction.value_or("request");
  const auto parsed = pipeline::parse_direction(direction_text);
  if (!parsed)
    raise_error(ErrorClass::input_value,
                fmt::format("Invalid direction: {}. Must be either 'request' or 'response'", direction_text));
  args.direction = *parsed;
  // "DISABLED" is how callers have always said that a call names no caller or API.
  if (api_user && *api_user != "DISABLED") args.api_user = *api_user;
  if (api_id && *api_id != "DISABLED") args.api_id = *api_id;
  if (obo_user) args.obo_user = *obo_user;
  if (obo_api) args.obo_api = *obo_api;
  if (mime_type && !util::has_media_type_form(*mime_type)) warn_not_a_media_type(*mime_type);
  return args;
}

runtime::Task<PyRef> run_stream(std::shared_ptr<StreamObjects> objects, pipeline::StreamArgs args, TaskScope& scope,
                                std::optional<ReleaseOptions> release) {
  auto config = co_await task_config();
  pipeline::StreamPipeline pipeline(config, std::move(args), /*graph_service=*/service::is_initialized());
  if (pipeline.may_wait()) require_workers();
  const bool keep_results = !release || release->keep_results;
  if (release) pipeline.enable_release(release->fail_closed, release->decision_budget, keep_results);
  co_await pipeline.setup();
  const bool json_enabled = pipeline.json_enabled();

  PyChunkSource source(objects, scope, json_enabled, /*prompt=*/release.has_value(), keep_results);
  pipeline::StreamDriver driver(pipeline, source, release ? release->sink : nullptr);
  pipeline::StreamEnd end;
  try {
    co_await driver.run();
    end = co_await driver.finish();
  } catch (const pipeline::StreamError& e) {
    throw task_error(ErrorClass::input_value, e.message);
  }
  scope.python([&] { source.apply_rest(driver.unapplied(), end.tail); });
  if (!keep_results) co_return scope.python([] { return PyRef::borrow(Py_None); });
  // The pipeline kept the stream's nmers as it cut them; the fingerprints dict is only the results.
  auto maps = co_await pipeline.lookup();
  // Building the index file writes (and syncs) it: a blocking thread's work, skipped (with its
  // thread hop) when the index is off.
  std::optional<std::string> index_filename;
  if (pipeline.cqf_enabled()) {
    runtime::BlockingJob write = [&] { index_filename = pipeline.write_index(end.digest); };
    if (auto error = co_await runtime::run_blocking(std::move(write))) std::rethrow_exception(error);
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

}  // namespace zarvo::py
