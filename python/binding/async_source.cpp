#include "binding/async_source.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "binding/error_classes.hpp"
#include "binding/inputs.hpp"
#include "binding/loop_doorbell.hpp"
#include "binding/task_errors.hpp"
#include "runtime/timeout.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::py {

namespace {

// What the pump may queue ahead of the stream: it waits once the queue holds this many items or
// bytes (a single larger item is always taken).
constexpr std::size_t kQueueItems = 256;
constexpr std::size_t kQueueBytes = std::size_t{1} << 20;

// The loop side. Kept out of the module's namespace: the module registers nothing else.
constexpr const char* kPumpSource = R"PY(
import asyncio
import contextvars

async def close_early(it):
    # A source left at an item it yielded (the stream stopped while the pump waited for room, or
    # it gave something that is not bytes) runs its clean-up now rather than when it is collected.
    close = getattr(it, "aclose", None)
    if close is not None:
        try:
            await close()
        except Exception:
            pass

async def pump(source, feed, room, closing):
    it = None
    try:
        it = source.__aiter__() if hasattr(source, "__aiter__") else source
        anext = it.__anext__
        while True:
            try:
                item = await anext()
            except StopAsyncIteration:
                return
            full = feed(item)
            if full is None:
                await close_early(it)
                return  # not bytes: the stream ends with the input type error
            if full:
                ready = room()
                if ready is not None:
                    await ready
    except BaseException:
        if it is not None:
            await close_early(it)
        raise
    finally:
        closing()

def start(loop, coroutine):
    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    if running is loop:
        return loop.create_task(coroutine)  # it runs in a copy of this context
    # From another thread: inside context.run, the loop's task runs in a copy of this context.
    return contextvars.copy_context().run(asyncio.run_coroutine_threadsafe, coroutine, loop)

def stop(pump, loop):
    if pump.done():
        return
    try:
        if isinstance(pump, asyncio.Future):
            loop.call_soon_threadsafe(pump.cancel)
        else:
            pump.cancel()
    except RuntimeError:
        pass  # the loop is closed: nothing runs the pump any more
)PY";

// The namespace above, built once and never freed (lock held).
nb::dict& pump_namespace() {
  static nb::dict* ns = [] {
    auto* d = new nb::dict();
    (*d)["__builtins__"] = nb::module_::import_("builtins");
    nb::object code = nb::steal(Py_CompileString(kPumpSource, "<pyzarvo async source>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), d->ptr(), d->ptr()));
    if (!done.is_valid()) throw nb::python_error();
    return d;
  }();
  return *ns;
}

using Bell = boost::asio::experimental::concurrent_channel<runtime::Executor, void(boost::system::error_code)>;

}  // namespace

// State shared by the pump (on the loop, lock held) and the stream's task (a worker, no lock).
// A worker never lets a reference go while it holds `mutex`: that would take the interpreter lock,
// which the loop may hold while it waits for `mutex`.
struct AsyncChunkSource::Shared {
  Shared(PyRef loop_ref, PyRef list) : bell(runtime::WorkerRuntime::instance().executor(), 1),
                                       loop(std::move(loop_ref)), chunks_read(std::move(list)) {}

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<std::pair<PyRef, std::span<const uint8_t>>> queue;
  std::size_t queued_bytes = 0;
  bool pump_waiting = false;   // the pump waits for room in the queue
  bool ended = false;          // the pump has finished; after the queue comes:
  PyRef error;                 // the exception it ended with, or
  std::string not_bytes;       // the message for an item that was not bytes
  std::vector<PyRef> retired;  // references to let go on the loop

  Bell bell;  // rung by the pump for each item and at its end: wakes the stream's task

  // Rung by the stream's task when it made room for a waiting pump. Made on the loop by the feed
  // that first fills the queue, before that feed sets pump_waiting.
  std::unique_ptr<LoopDoorbell> room;

  // On the loop, lock held.
  PyRef loop;
  PyRef chunks_read;
  PyRef room_waiter;  // the future the pump awaits

  void ring_bell() { bell.try_send(boost::system::error_code()); }

  // Lets go of the references the stream is done with (lock held).
  void drop_retired() {
    std::vector<PyRef> done;
    {
      std::lock_guard hold(mutex);
      done.swap(retired);
    }
  }

  // Queues `item`: false, true when the queue is now full, None when it is not bytes (lock held).
  nb::object feed(nb::handle item) {
    drop_retired();
    if (!PyBytes_Check(item.ptr())) {
      std::string message = not_bytes_message(item.ptr());
      std::lock_guard hold(mutex);
      not_bytes = std::move(message);
      return nb::none();
    }
    nb::bytes chunk = as_plain_bytes(item);
    if (PyList_Append(chunks_read.get(), chunk.ptr()) != 0) throw nb::python_error();
    // The bytes object stays alive through the queued reference; its buffer is immutable.
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(chunk.ptr())),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr())));
    PyRef held = PyRef::from(chunk);
    bool full = false;
    {
      std::lock_guard hold(mutex);
      queue.emplace_back(std::move(held), view);
      queued_bytes += view.size();
      full = queue.size() >= kQueueItems || queued_bytes >= kQueueBytes;
      if (full) {
        // Few streams ever fill the queue: their doorbell is made then, before the stream's task
        // can see pump_waiting.
        if (!room) room = std::make_unique<LoopDoorbell>();
        pump_waiting = true;
      }
    }
    ring_bell();
    return nb::bool_(full);
  }

  // The future the pump awaits until there is room, or None when there is already (lock held).
  nb::object wait_for_room(const std::shared_ptr<Shared>& self) {
    {
      std::lock_guard hold(mutex);
      if (!pump_waiting) return nb::none();
    }
    if (!room->watched()) {
      std::weak_ptr<Shared> weak = self;
      room->watch(loop.object(), nb::cpp_function([weak] {
        auto shared = weak.lock();
        if (!shared) return;
        shared->room->clear();
        if (!shared->room_waiter) return;
        nb::object future = std::exchange(shared->room_waiter, PyRef()).object();
        if (!nb::cast<bool>(future.attr("done")())) future.attr("set_result")(nb::none());
      }));
    }
    nb::object future = loop.object().attr("create_future")();
    room_waiter = PyRef::from(future);
    return future;
  }

  // The pump has finished (lock held; any thread).
  void pump_done(nb::handle future) {
    PyRef failure;
    if (nb::cast<bool>(future.attr("cancelled")())) {
      failure = PyRef::from(nb::module_::import_("asyncio").attr("CancelledError")());
    } else if (nb::object raised = future.attr("exception")(); !raised.is_none()) {
      failure = PyRef::from(raised);
    }
    {
      std::lock_guard hold(mutex);
      ended = true;
      std::swap(error, failure);  // failure is empty before: nothing is let go here
    }
    ring_bell();
  }
};

bool is_async_source(nb::handle input) {
  return nb::hasattr(input, "__aiter__") || nb::hasattr(input, "__anext__");
}

AsyncChunkSource::AsyncChunkSource(nb::handle source, PyRef loop, PyRef chunks_read)
    : shared_(std::make_shared<Shared>(std::move(loop), std::move(chunks_read))) {
  auto shared = shared_;
  nb::object feed = nb::cpp_function([shared](nb::handle item) { return shared->feed(item); });
  nb::object room = nb::cpp_function([shared] { return shared->wait_for_room(shared); });
  nb::object closing = nb::cpp_function([shared] {
    if (shared->room) shared->room->unwatch();
    shared->drop_retired();
  });
  nb::dict& ns = pump_namespace();
  nb::object coroutine = ns["pump"](source, feed, room, closing);
  nb::object pump = ns["start"](shared->loop.object(), coroutine);
  std::weak_ptr<Shared> weak = shared_;
  // Runs on the loop's thread once the pump has ended (a concurrent future cancelled from another
  // thread: on that thread).
  pump.attr("add_done_callback")(nb::cpp_function([weak](nb::handle future) {
    if (auto target = weak.lock()) target->pump_done(future);
  }));
  pump_ = PyRef::from(pump);
}

AsyncChunkSource::~AsyncChunkSource() {
  stop();
  PythonLock lock;
  if (lock.acquired()) shared_->drop_retired();
}

void AsyncChunkSource::stop() {
  {
    std::lock_guard hold(shared_->mutex);
    if (shared_->ended) return;
  }
  PythonLock lock;
  if (!lock.acquired()) return;
  // Thread-safe: the loop cancels the pump's task, which cancels the item it awaits (or closes the
  // source it waits with) and so lets the caller's async generator run its clean-up now.
  try {
    pump_namespace()["stop"](pump_.object(), shared_->loop.object());
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("pyzarvo: stopping an async source");
  }
}

void AsyncChunkSource::retire(std::vector<PyRef>&& chunks) {
  std::lock_guard hold(shared_->mutex);
  for (auto& chunk : chunks) shared_->retired.push_back(std::move(chunk));
  chunks.clear();  // moved-from: nothing is let go
}

runtime::Task<AsyncBatch> AsyncChunkSource::next_batch(std::size_t max_items, std::size_t max_bytes,
                                                       std::chrono::milliseconds gather) {
  Shared& shared = *shared_;
  AsyncBatch batch;
  std::size_t bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    bool wake_pump = false;
    bool ended = false;
    bool exhausted = false;  // ended without a failure
    PyRef error;
    std::string not_bytes;
    {
      std::lock_guard hold(shared.mutex);
      while (!shared.queue.empty() && batch.views.size() < max_items && bytes < max_bytes) {
        auto& [chunk, view] = shared.queue.front();
        bytes += view.size();
        shared.queued_bytes -= view.size();
        batch.chunks.push_back(std::move(chunk));
        batch.views.push_back(view);
        shared.queue.pop_front();
      }
      if (!batch.views.empty() && shared.pump_waiting) {
        shared.pump_waiting = false;
        wake_pump = true;
      }
      // The end comes after every chunk before it; a failure after the chunks already taken.
      if (shared.queue.empty() && shared.ended) {
        ended = true;
        exhausted = !shared.error && shared.not_bytes.empty();
        if (batch.views.empty()) {
          std::swap(error, shared.error);
          std::swap(not_bytes, shared.not_bytes);
        }
      }
    }
    if (wake_pump) shared.room->ring();
    if (ended) {
      if (!not_bytes.empty()) throw task_error(ErrorClass::input_type, std::move(not_bytes));
      if (error) throw CapturedPyError(std::move(error));
      batch.exhausted = exhausted;
      co_return batch;
    }
    if (batch.views.size() >= max_items || bytes >= max_bytes) co_return batch;
    if (!batch.views.empty()) {
      if (gather.count() <= 0) co_return batch;
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + gather;
      if (now >= *deadline) co_return batch;
      co_await runtime::with_timeout(shared.bell.async_receive(runtime::use_task), *deadline - now);
      continue;
    }
    co_await shared.bell.async_receive(runtime::use_task);
  }
}

}  // namespace zarvo::py
