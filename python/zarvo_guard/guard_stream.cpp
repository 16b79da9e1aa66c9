#include "guard_stream.hpp"

#include <boost/system/system_error.hpp>

#include "binding/bridge.hpp"
#include "binding/task_errors.hpp"
#include "ready_awaitable.hpp"
#include "runtime/checkpoint.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::py::guard {

PyObject* guard_unavailable_type = nullptr;

namespace {

// Batches of parts the run may be ahead of the consumer; it waits when the channel is full.
constexpr size_t kChannelBatches = 16;

class ChannelSink final : public pipeline::PartSink {
 public:
  explicit ChannelSink(std::shared_ptr<GuardShared> shared) : shared_(std::move(shared)) {}
  runtime::Task<void> put(std::vector<pipeline::ReleasedPart> parts) override {
    // Named values: g++ 12 destroys braced temporaries inside a co_await expression twice.
    GuardItem item;
    item.parts = std::make_shared<std::vector<pipeline::ReleasedPart>>(std::move(parts));
    co_await shared_->send(std::move(item));
  }

 private:
  std::shared_ptr<GuardShared> shared_;
};

nb::object optional_str(const std::optional<std::string>& text) {
  if (!text) return nb::none();
  return nb::str(text->data(), text->size());
}

// What the consumer's await gives for `item`: a part, or the exception that ends the loop (lock
// held).
struct Delivery {
  nb::object value;
  nb::object error;
};

// The next part, or the exception that ends the loop (lock held; has_delivery() is true).
Delivery deliver(GuardShared& shared) {
  if (!shared.ready.empty()) {
    pipeline::ReleasedPart part = std::move(shared.ready.front());
    shared.ready.pop_front();
    GuardPart out;
    if (part.as_read) {
      // The next non-empty chunk the run read, the very object (it is immutable bytes; the list
      // holds every chunk read so far, or, when no results are kept, those not handed out yet).
      PyObject* read = shared.chunks_read.get();
      PyObject* chunk = PyList_GET_ITEM(read, shared.next_read++);
      while (PyBytes_GET_SIZE(chunk) == 0) chunk = PyList_GET_ITEM(read, shared.next_read++);
      out.data = nb::borrow<nb::bytes>(chunk);
      if (shared.trim_chunks_read && shared.next_read >= 64) {
        if (PyList_SetSlice(read, 0, static_cast<Py_ssize_t>(shared.next_read), nullptr) != 0) throw nb::python_error();
        shared.next_read = 0;
      }
    } else {
      out.data = nb::bytes(part.data.data(), part.data.size());
    }
    out.obo_user = optional_str(part.obo_user);
    out.obo_api = optional_str(part.obo_api);
    for (const auto& nmer : part.redacted) out.redacted.append(nb::str(nmer.data(), nmer.size()));
    return {nb::cast(std::move(out)), nb::object()};
  }
  shared.ended = true;
  shared.unwatch();
  if (!shared.end_error) return {nb::object(), nb::handle(PyExc_StopAsyncIteration)()};
  try {
    std::rethrow_exception(std::exchange(shared.end_error, nullptr));
  } catch (const pipeline::DecisionUnavailable& e) {
    return {nb::object(), nb::handle(guard_unavailable_type)(nb::str(
                              ("no decision could be made, so nothing more is released: " + e.cause).c_str()))};
  } catch (...) {
    return {nb::object(), py::to_python_exception(std::current_exception())};
  }
}

}  // namespace

GuardShared::GuardShared(runtime::Executor executor) : channel(std::move(executor), kChannelBatches) {}

runtime::Task<void> GuardShared::send(GuardItem item) {
  const boost::system::error_code no_error;
  co_await channel.async_send(no_error, std::move(item), runtime::use_task);
  // The doorbell exists before a consumer first waits, and lives as long as this object.
  if (consumer_waiting.exchange(false)) doorbell->ring();
}

void GuardShared::wake_consumer() {
  if (!waiter) return;
  nb::object future = waiter.object();
  if (nb::cast<bool>(future.attr("done")())) {
    waiter = PyRef();
    return;
  }
  if (!has_delivery()) {
    // Ask for a write, then look again: a message put in between has missed the request.
    consumer_waiting = true;
    channel.try_receive([&](boost::system::error_code, GuardItem item) { receive(std::move(item)); });
    if (!has_delivery()) return;
    consumer_waiting = false;
  }
  waiter = PyRef();
  Delivery d = deliver(*this);
  if (d.error) {
    future.attr("set_exception")(d.error);
  } else {
    future.attr("set_result")(d.value);
  }
}

nb::object GuardShared::wait_for_part() {
  if (!loop) {
    nb::object running = py::caller_loop();
    doorbell = std::make_unique<LoopDoorbell>();
    // The callbacks hold this object weakly: the loop keeps them until the reader is removed.
    std::weak_ptr<GuardShared> weak = weak_from_this();
    doorbell->watch(running, nb::cpp_function([weak] {
      auto shared = weak.lock();
      if (!shared) return;
      shared->doorbell->clear();
      shared->wake_consumer();
    }));
    loop = PyRef::from(running);
    waiter_done = PyRef::from(nb::cpp_function([weak](nb::handle future) {
      // A consumer cancelled while it waits ends the stream, also when its part had just arrived.
      if (!nb::cast<bool>(future.attr("cancelled")())) return;
      if (auto shared = weak.lock()) shared->stop();
    }));
  }
  nb::object future = loop.object().attr("create_future")();
  future.attr("add_done_callback")(waiter_done.object());
  waiter = PyRef::from(future);
  wake_consumer();
  return future;
}

void GuardShared::receive(GuardItem item) {
  if (item.parts) {
    for (auto& part : *item.parts) ready.push_back(std::move(part));
    return;
  }
  end_received = true;
  end_error = std::move(item.error);
}

void GuardShared::unwatch() {
  consumer_waiting = false;
  if (doorbell) doorbell->unwatch();
}

void GuardShared::stop() {
  unwatch();
  if (ended) return;
  ended = true;
  channel.cancel();
  channel.close();
  if (waiter) {
    // A consumer still waiting was closed under: an error, so that what it got so far is not taken
    // for the whole content, as a normal end would be.
    nb::object future = std::exchange(waiter, PyRef()).object();
    try {
      if (!nb::cast<bool>(future.attr("done")()))
        future.attr("set_exception")(nb::handle(PyExc_RuntimeError)(
            "the guarded stream was closed while a part was awaited; the parts taken are not all of the content"));
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("zarvo_guard: ending a waiting consumer");
    }
  }
  if (!run) return;
  // Cancelling the future stops the run at its next suspension. The loop may be closed already
  // (a stream dropped after its loop ended): the run then ends at its next part, on the closed
  // channel.
  try {
    nb::handle(run.get()).attr("cancel")();
  } catch (nb::python_error&) {
  }
}

GuardStream::GuardStream(std::shared_ptr<py::StreamObjects> objects, pipeline::StreamArgs args,
                         py::ReleaseOptions release)
    : objects_(std::move(objects)),
      args_(std::move(args)),
      release_(release),
      shared_(std::make_shared<GuardShared>(runtime::WorkerRuntime::instance().executor())) {}

GuardStream::~GuardStream() {
  shared_->stop();
}

void GuardStream::start() {
  py::start_async_source(*objects_);
  shared_->chunks_read = PyRef::borrow(objects_->input_blocks.get());
  shared_->trim_chunks_read = !release_.keep_results;
  auto shared = shared_;
  auto objects = objects_;
  auto args = args_;
  const py::ReleaseOptions options = release_;
  nb::object run = py::spawn_awaitable([=](py::TaskScope& scope) -> runtime::Task<PyRef> {
    ChannelSink sink(shared);
    GuardItem end;
    py::ReleaseOptions release = options;
    release.sink = &sink;
    try {
      PyRef results = co_await py::run_stream(objects, args, scope, release);
      scope.python([&] { shared->results = std::move(results); });
    } catch (const boost::system::system_error& e) {
      if (runtime::is_cancellation(e)) throw;
      end.error = std::current_exception();
    } catch (const py::InterpreterGone&) {
      throw;
    } catch (...) {
      end.error = std::current_exception();
    }
    co_await shared->send(std::move(end));
    co_return scope.python([] { return PyRef::borrow(Py_None); });
  });
  shared_->run = PyRef::from(run);
}

nb::object GuardStream::next() {
  if (!shared_->run && !shared_->ended) start();
  if (shared_->ended) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw nb::python_error();
  }
  if (!shared_->has_delivery())
    shared_->channel.try_receive([&](boost::system::error_code, GuardItem item) { shared_->receive(std::move(item)); });
  if (shared_->has_delivery()) {
    Delivery d = deliver(*shared_);
    // A part is its own awaitable; the end of the loop is raised right here.
    if (d.error) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(d.error.ptr())), d.error.ptr());
      throw nb::python_error();
    }
    return d.value;
  }
  return shared_->wait_for_part();
}

nb::object GuardStream::results() const {
  if (!release_.keep_results)
    py::raise_error(py::ErrorClass::base, "the guard keeps no results unless asked for them: guard(..., results=True)");
  if (!shared_->results)
    py::raise_error(py::ErrorClass::base, "the guard's results are available once all its parts have been taken");
  return shared_->results.object();
}

void GuardStream::close() {
  shared_->stop();
  objects_.reset();  // the source goes with the run, even while this object lives on
}

}  // namespace zarvo::py::guard
