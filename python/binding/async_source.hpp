// Chunks from an async iterator or async iterable, pulled on the caller's event loop.
//
// Each pull runs a small coroutine on the loop (in the call's context) that awaits the next items:
// the first as long as it takes, more while they arrive within a short time, up to a batch's
// worth. An item still pending when a batch ends is kept for the next one, so nothing is lost and
// nothing is awaited twice. Cancelling the stream cancels the pull in progress, which throws
// CancelledError into the caller's async generator.
#pragma once

#include <nanobind/nanobind.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "binding/gil.hpp"
#include "runtime/task.hpp"

namespace zarvo::py {

namespace nb = nanobind;

// True for an object with __aiter__ or __anext__ (lock held).
bool is_async_source(nb::handle input);

struct AsyncBatch {
  PyRef items;            // a list of the items as they came (checked by the caller)
  bool exhausted = false; // the iterator has ended
};

class AsyncChunkSource {
 public:
  // Lock held.
  AsyncChunkSource(nb::handle source, PyRef loop, PyRef context);
  ~AsyncChunkSource();
  AsyncChunkSource(const AsyncChunkSource&) = delete;
  AsyncChunkSource& operator=(const AsyncChunkSource&) = delete;

  // Pulls the next batch. The Python exception of the iterator (or of the loop) is thrown as
  // CapturedPyError. Cancelling the task stops the pull on the loop.
  runtime::Task<AsyncBatch> next_batch(std::size_t max_items, std::size_t max_bytes,
                                       std::chrono::milliseconds budget);

 private:
  struct Outcome {
    PyRef value;  // (items, exhausted) or the exception
    bool failed = false;
  };
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

  void cancel_pull();  // any thread

  PyRef puller_;
  PyRef loop_;
  PyRef context_;
  PyRef pull_;  // the concurrent.futures.Future of the pull in progress
  std::shared_ptr<Channel> outcomes_;
};

}  // namespace zarvo::py
