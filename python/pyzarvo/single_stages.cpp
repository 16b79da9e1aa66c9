// process_sha256, process_json and process_ae: one pipeline stage over a drained input.
#include <nanobind/nanobind.h>

#include <memory>

#include "bindings.hpp"
#include "bridge.hpp"
#include "config/global_state.hpp"
#include "inputs.hpp"
#include "processors/sha256/sha256_processor.hpp"
#include "runtime/checkpoint.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

// Long loops yield to the runtime about once per this many bytes.
constexpr size_t kCheckpointBytes = 1 << 20;

// Chunks drained at call time, readable from the task without the interpreter lock.
struct HeldChunks {
  PyRef list;
  std::vector<std::span<const uint8_t>> views;
};

std::shared_ptr<HeldChunks> drain_input(nb::handle input) {
  nb::object iterator = normalize_input_to_generator(input);
  DrainedChunks drained = drain_chunks(iterator);
  auto held = std::make_shared<HeldChunks>();
  held->list = PyRef::from(drained.objects);
  held->views = std::move(drained.views);
  return held;
}

runtime::Task<config::ConfigSnapshot> task_config() {
  auto config = co_await config::aget_config();
  if (!config) throw runtime_error(config.error());
  co_return std::move(*config);
}

nb::object process_sha256(nb::handle input) {
  auto chunks = drain_input(input);
  return spawn_awaitable([chunks](TaskScope& scope) -> runtime::Task<PyRef> {
    auto config = co_await task_config();
    auto sha = processors::Sha256ChunkProcessor::with_config(*config);
    size_t since_checkpoint = 0;
    for (const auto& chunk : chunks->views) {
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
      result["chunks"] = chunks->list.object();
      return PyRef::from(result);
    });
  });
}

nb::object not_yet(nb::handle) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, "not available in this build");
}

}  // namespace

void bind_single_stages(nb::module_& m) {
  m.def("process_sha256", &process_sha256, nb::arg("filename_or_generator"),
        nb::sig("def process_sha256(filename_or_generator)"),
        "SHA-256 of a file or of a generator of bytes chunks.\n\n"
        "Returns an awaitable resolving to {\"sha256\": bytes, \"chunks\": [bytes, ...]}.");
  m.def("process_json", &not_yet, nb::arg("filename_or_generator"),
        nb::sig("def process_json(filename_or_generator)"),
        "Long JSON values of a file or of a generator of bytes chunks.\n\n"
        "Returns an awaitable resolving to a dict of dotted path (bytes) to value.");
  m.def("process_ae", &not_yet, nb::arg("filename_or_generator"),
        nb::sig("def process_ae(filename_or_generator)"),
        "Content-defined blocks of a file or of a generator of bytes chunks.\n\n"
        "Returns an awaitable resolving to a dict of fingerprint to block.");
}

}  // namespace zarvo::py
