// zarvo_guard's GuardStream: a stream run in release mode whose parts are handed to Python one by
// one, through a bounded channel (the run waits while the consumer is behind).
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <deque>
#include <exception>
#include <vector>
#include <memory>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "pipeline/release.hpp"
#include "runtime/task.hpp"
#include "binding/gil.hpp"
#include "binding/loop_doorbell.hpp"
#include "binding/stream_run.hpp"
#include "runtime/task.hpp"

namespace zarvo::py::guard {

namespace nb = nanobind;
using py::PyRef;

// One message from the run: a batch of parts, or the end (with the run's error, if it failed).
// Shared, because the channel copies what it buffers.
struct GuardItem {
  std::shared_ptr<std::vector<pipeline::ReleasedPart>> parts;
  std::exception_ptr error;
};

using PartChannel = boost::asio::experimental::concurrent_channel<runtime::Executor,
                                                                  void(boost::system::error_code, GuardItem)>;

// State shared by the GuardStream object and its run task. Apart from the channel, the doorbell's
// ring and consumer_waiting, its members are read and written with the interpreter lock held.
//
// A consumer that finds nothing to take waits on a future of its loop. The run wakes it without the
// interpreter lock: having put a message into the channel, it rings the doorbell, and the loop
// completes the future itself.
struct GuardShared : std::enable_shared_from_this<GuardShared> {
  explicit GuardShared(runtime::Executor executor);
  GuardShared(const GuardShared&) = delete;
  GuardShared& operator=(const GuardShared&) = delete;
  // Ends the stream for the consumer and the run, which stops at its next part or suspension
  // (lock held; once is enough, later calls do nothing).
  void stop();

  // Puts a message into the channel (waiting while it is full) and wakes a waiting consumer (the
  // run, no lock).
  runtime::Task<void> send(GuardItem item);
  // The consumer's future for the next part, completed now if a message is already there (lock
  // held).
  nb::object wait_for_part();
  // Completes the waiting future from the channel, or waits on (lock held, on the loop).
  void wake_consumer();
  // The loop stops watching the doorbell (lock held; at the end).
  void unwatch();

  PartChannel channel;
  std::unique_ptr<LoopDoorbell> doorbell;     // watched by loop once the consumer has waited
  std::atomic<bool> consumer_waiting{false};  // the next message must ring the doorbell
  PyRef loop;                                 // the consumer's loop, once it has waited
  PyRef waiter;                               // the future the consumer awaits, while it waits
  PyRef waiter_done;                          // callback: a cancelled waiter stops the stream
  PyRef run;      // the run's future, once started
  PyRef chunks_read;  // the stream's input blocks list: what parts "as read" are handed out as
  size_t next_read = 0;  // the first item of chunks_read not handed out yet
  bool trim_chunks_read = false;  // no results kept: chunks handed out leave chunks_read
  PyRef results;  // the DqzResults, set by the run before it sends the end
  std::deque<pipeline::ReleasedPart> ready;  // parts received, not yet handed out
  std::exception_ptr end_error;              // how the run ended, once its end has been received
  bool end_received = false;
  bool ended = false;  // the consumer has seen the end (or closed the stream)

  // Takes a message from the channel into `ready` / the end (lock held).
  void receive(GuardItem item);
  // The next delivery, when there is one without waiting (lock held).
  bool has_delivery() const { return !ready.empty() || end_received; }
};

// A part as Python sees it.
struct GuardPart {
  nb::bytes data;
  nb::object obo_user;
  nb::object obo_api;
  nb::list redacted;
};

class GuardStream {
 public:
  // `release`: fail_closed and the decision budget (its sink is the stream's own).
  GuardStream(std::shared_ptr<py::StreamObjects> objects, pipeline::StreamArgs args, py::ReleaseOptions release);
  ~GuardStream();

  // The awaitable of the next part (lock held).
  nb::object next();
  // The results once the stream has ended; RuntimeError before.
  nb::object results() const;
  // Stops the run; parts not yet taken are dropped.
  void close();

 private:
  void start();

  std::shared_ptr<py::StreamObjects> objects_;
  pipeline::StreamArgs args_;
  py::ReleaseOptions release_;
  std::shared_ptr<GuardShared> shared_;
};

// The exception class raised when a decision could not be made with fail_closed (set at import).
extern PyObject* guard_unavailable_type;

}  // namespace zarvo::py::guard
