// Chunks from an async iterator or async iterable, pumped on the caller's event loop.
//
// A small task on the loop (in the call's context) awaits the source's items one after the other
// and queues them for the stream's task, which takes them without the interpreter lock: the loop
// never waits for a worker, and a worker never waits for the lock the busy loop holds. The queue
// is bounded: the pump waits while it is full, so a fast source is read only as fast as the
// stream is processed. Stopping the source (the stream ended or was cancelled) cancels the pump,
// which throws CancelledError into the caller's async generator, or closes it.
//
// The pump is best started at call time, on the loop's own thread: it is then a plain task of the
// loop, and its first items may be queued before the stream's task asks for them.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "binding/gil.hpp"
#include "runtime/task.hpp"

namespace zarvo::py {

namespace nb = nanobind;

// True for an object with __aiter__ or __anext__ (lock held).
bool is_async_source(nb::handle input);

// Chunks taken from the queue: each a plain bytes object, kept alive by its reference, and its
// bytes.
struct AsyncBatch {
  std::vector<PyRef> chunks;
  std::vector<std::span<const uint8_t>> views;
  bool exhausted = false;  // the source has ended, after these chunks
};

class AsyncChunkSource {
 public:
  // Starts pumping `source` on `loop`, in a copy of the calling thread's context variables. Every
  // chunk is also appended to `chunks_read` on the loop, in order, as it is queued. Lock held.
  AsyncChunkSource(nb::handle source, PyRef loop, PyRef chunks_read);
  ~AsyncChunkSource();
  AsyncChunkSource(const AsyncChunkSource&) = delete;
  AsyncChunkSource& operator=(const AsyncChunkSource&) = delete;

  // Takes the next chunks: waits for the first, then, within `gather` of it, for more up to
  // `max_items` and `max_bytes` (all that are queued when `gather` is zero). No lock needed. The
  // source's exception (or the loop's) is thrown as CapturedPyError once the chunks before it have
  // been taken; an item that is not bytes as the input type error.
  runtime::Task<AsyncBatch> next_batch(std::size_t max_items, std::size_t max_bytes, std::chrono::milliseconds gather);

  // Hands back references the stream is done with: they are let go on the loop, with the lock
  // (no lock needed here).
  void retire(std::vector<PyRef>&& chunks);

  // Stops the pump unless it has ended (any thread; takes the lock only then). Also on destruction.
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  PyRef pump_;  // the pump's task (or, started from another thread, its concurrent future)
};

}  // namespace zarvo::py
