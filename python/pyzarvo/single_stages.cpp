// process_sha256, process_json and process_ae: one pipeline stage over a drained input.
#include <nanobind/nanobind.h>

#include <chrono>
#include <fmt/format.h>
#include <memory>

#include "binding/async_source.hpp"
#include "bindings.hpp"
#include "binding/bridge.hpp"
#include "binding/fingerprint_dict.hpp"
#include "binding/inputs.hpp"
#include "binding/json_to_py.hpp"
#include "processors/ae/ae_chunk_processor.hpp"
#include "processors/json/json_chunk_processor.hpp"
#include "processors/sha256/sha256_processor.hpp"
#include "runtime/checkpoint.hpp"
#include "runtime/side_by_side.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

// Long loops yield to the runtime about once per this many bytes.
constexpr size_t kCheckpointBytes = 1 << 20;
// An async source is pulled in batches of up to this many items (or kCheckpointBytes), each
// gathering what arrives within this time after its first item.
constexpr size_t kAsyncBatchItems = 256;
constexpr auto kAsyncBatchTime = std::chrono::milliseconds(2);

// Chunks drained at call time (or, for an async source, by the task), readable from the task
// without the interpreter lock.
struct HeldChunks {
  PyRef list;
  std::vector<std::span<const uint8_t>> views;
  size_t total_bytes = 0;
  PyRef async_input;  // drained by the task, pumped on the caller's loop, before anything else
  std::shared_ptr<AsyncChunkSource> async_source;
};

// Small inputs drained at call time are processed right away on the caller's thread.
nb::object start_task(const HeldChunks& chunks, TaskBody body) {
  if (!chunks.async_input && chunks.total_bytes <= kInlineBytes) return run_inline(std::move(body));
  return spawn_awaitable(std::move(body));
}

std::shared_ptr<HeldChunks> drain_input(nb::handle input) {
  auto held = std::make_shared<HeldChunks>();
  auto iterator = normalize_sync_or_async_input(input);
  if (!iterator) {
    held->async_input = PyRef::from(input);
    held->list = PyRef::from(nb::list());
    held->async_source = std::make_shared<AsyncChunkSource>(input, PyRef::from(caller_loop()),
                                                            PyRef::borrow(held->list.get()));
    return held;
  }
  DrainedChunks drained = drain_chunks(*iterator);
  held->list = PyRef::from(drained.objects);
  held->views = std::move(drained.views);
  held->total_bytes = drained.total_bytes;
  return held;
}

// Drains an async source into `held` (nothing to do for a synchronous one). A non-bytes item ends
// the task with the TypeError a synchronous one raises at call time.
runtime::Task<void> drain_async(HeldChunks& held) {
  if (!held.async_source) co_return;
  AsyncChunkSource* source = held.async_source.get();
  // However the draining ends, the source is read no further.
  struct StopAtEnd {
    AsyncChunkSource* source;
    ~StopAtEnd() { source->stop(); }
  } stop_at_end{source};
  for (bool exhausted = false; !exhausted;) {
    auto batch = co_await source->next_batch(kAsyncBatchItems, kCheckpointBytes, kAsyncBatchTime);
    exhausted = batch.exhausted;
    // The list holds every chunk, so the batch's own references can go.
    held.views.insert(held.views.end(), batch.views.begin(), batch.views.end());
    source->retire(std::move(batch.chunks));
  }
}

// One stage over a drained input: the stage's body runs once the configuration is known and an
// async source has been drained (in the task, on the caller's loop).
using StageBody = runtime::Task<PyRef> (*)(HeldChunks& chunks, const config::ProcessorConfig& config,
                                           TaskScope& scope);

nb::object run_stage(nb::handle input, StageBody stage) {
  auto chunks = drain_input(input);
  return start_task(*chunks, [chunks, stage](TaskScope& scope) -> runtime::Task<PyRef> {
    auto config = co_await task_config();
    co_await drain_async(*chunks);
    co_return co_await stage(*chunks, *config, scope);
  });
}

nb::object process_sha256(nb::handle input) {
  return run_stage(input, [](HeldChunks& held, const config::ProcessorConfig& config,
                             TaskScope& scope) -> runtime::Task<PyRef> {
    auto sha = processors::Sha256ChunkProcessor::with_config(config);
    size_t since_checkpoint = 0;
    for (const auto& chunk : held.views) {
      // Nobody reads the per-chunk digests here, so only the running state is fed.
      sha.absorb(chunk);
      since_checkpoint += chunk.size();
      if (since_checkpoint >= kCheckpointBytes) {
        since_checkpoint = 0;
        co_await runtime::checkpoint();
      }
    }
    auto digest = sha.get_hash();
    co_return scope.python([&] {
      nb::dict result;
      result["sha256"] = nb::bytes(digest.data(), digest.size());
      result["chunks"] = held.list.object();
      return PyRef::from(result);
    });
  });
}

// Merges flat objects into the result dict, keeping the first value seen for a path (lock held).
void merge_json(nb::dict& result, const std::vector<nlohmann::json>& objects) {
  for (const auto& object : objects) {
    if (!object.is_object()) continue;
    for (const auto& [key, value] : object.items()) {
      nb::bytes name(key.data(), key.size());
      if (PyDict_Contains(result.ptr(), name.ptr()) == 1) continue;
      result[name] = json_value_to_py(value);
    }
  }
}

nb::object process_json(nb::handle input) {
  return run_stage(input, [](HeldChunks& held, const config::ProcessorConfig& config,
                             TaskScope& scope) -> runtime::Task<PyRef> {
    auto json = processors::JsonChunkProcessor::with_config(config);
    PyRef result = scope.python([] { return PyRef::from(nb::dict()); });
    for (const auto& chunk : held.views) {
      auto values = json.process_chunk(chunk);
      if (!values) throw task_error(ErrorClass::input_value, fmt::format("JSON processing error: {}", values.error()));
      if (!values->empty())
        scope.python([&] {
          nb::dict d = nb::borrow<nb::dict>(result.get());
          merge_json(d, *values);
        });
      co_await runtime::checkpoint();
    }
    auto tail = json.finalize();
    scope.python([&] {
      nb::dict d = nb::borrow<nb::dict>(result.get());
      merge_json(d, tail);
    });
    co_return std::move(result);
  });
}

nb::object process_ae(nb::handle input) {
  return run_stage(input, [](HeldChunks& held, const config::ProcessorConfig& config,
                             TaskScope& scope) -> runtime::Task<PyRef> {
    auto chunker = processors::AeChunkProcessor::with_config(config);
    auto result = scope.python([] { return std::make_unique<FingerprintDict>(PyRef::from(nb::dict())); });
    // About a MiB of input at a time: while the chunker cuts one batch, the previous batch's
    // blocks go into the dict (one section with the lock), side by side when a worker is free.
    processors::BlockList cutting, merging;
    const auto& views = held.views;
    size_t next = 0;
    bool finalized = false;
    while (!finalized || !merging.empty()) {
      const size_t first = next;
      for (size_t bytes = 0; next < views.size() && bytes < kCheckpointBytes; ++next) bytes += views[next].size();
      std::vector<runtime::Job> jobs;
      jobs.emplace_back([&] { scope.python([&] { result->merge(merging); }); });
      jobs.emplace_back([&] {
        for (size_t i = first; i < next; ++i) chunker.cut_blocks(views[i], cutting);
        if (next == views.size() && !finalized) {
          chunker.finalize_into(cutting);
          finalized = true;
        }
      });
      auto errors = co_await runtime::run_side_by_side(std::move(jobs));
      for (auto& error : errors)
        if (error) std::rethrow_exception(error);
      merging.clear();
      std::swap(merging, cutting);
      co_await runtime::checkpoint();
    }
    co_return scope.python([&] {
      result->release();
      return PyRef::borrow(result->dict());
    });
  });
}

}  // namespace

void bind_single_stages(nb::module_& m) {
  m.def("process_sha256", &process_sha256, nb::arg("filename_or_generator"),
        nb::sig("def process_sha256(filename_or_generator)"),
        "SHA-256 of a file or of a generator of bytes chunks.\n\n"
        "Returns an awaitable resolving to {\"sha256\": bytes, \"chunks\": [bytes, ...]}.");
  m.def("process_json", &process_json, nb::arg("filename_or_generator"),
        nb::sig("def process_json(filename_or_generator)"),
        "Long JSON values of a file or of a generator of bytes chunks.\n\n"
        "Returns an awaitable resolving to a dict of dotted path (bytes) to value.");
  m.def("process_ae", &process_ae, nb::arg("filename_or_generator"),
        nb::sig("def process_ae(filename_or_generator)"),
        "Content-defined blocks of a file or of a generator of bytes chunks.\n\n"
        "Returns an awaitable resolving to a dict of fingerprint to block.");
}

}  // namespace zarvo::py
