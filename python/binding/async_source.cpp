#include "binding/async_source.hpp"

#include <boost/asio/this_coro.hpp>

#include "binding/bridge.hpp"
#include "binding/task_errors.hpp"

namespace zarvo::py {
namespace {

namespace asio = boost::asio;

// The loop side of a pull. Kept out of the module's namespace: the module registers nothing else.
constexpr const char* kPullerSource = R"PY(
import asyncio

class Puller:
    __slots__ = ("it", "pending")

    def __init__(self, source):
        self.it = source.__aiter__() if hasattr(source, "__aiter__") else source
        self.pending = None

    async def batch(self, max_items, max_bytes, budget):
        loop = asyncio.get_running_loop()
        items, size, deadline = [], 0, None
        try:
            while len(items) < max_items and size < max_bytes:
                if self.pending is None:
                    self.pending = asyncio.ensure_future(self.it.__anext__())
                if not self.pending.done():
                    if deadline is None:
                        await asyncio.wait((self.pending,))
                    else:
                        left = deadline - loop.time()
                        if left > 0:
                            await asyncio.wait((self.pending,), timeout=left)
                        else:
                            # One turn of the loop: an item that is already there (buffered data)
                            # comes in the next item's first step, without waiting.
                            await asyncio.sleep(0)
                        if not self.pending.done():
                            break
                done, self.pending = self.pending, None
                try:
                    item = done.result()
                except StopAsyncIteration:
                    return items, True
                items.append(item)
                if isinstance(item, bytes):
                    size += len(item)
                if deadline is None:
                    deadline = loop.time() + budget
            return items, False
        except BaseException:
            if self.pending is not None:
                self.pending.cancel()
                self.pending = None
            raise

def start(context, puller, loop, max_items, max_bytes, budget):
    # Inside context.run, the loop's task runs in (a copy of) the caller's context.
    return context.run(asyncio.run_coroutine_threadsafe, puller.batch(max_items, max_bytes, budget), loop)
)PY";

// The namespace above, built once and never freed (lock held).
nb::dict& puller_namespace() {
  static nb::dict* ns = [] {
    auto* d = new nb::dict();
    (*d)["__builtins__"] = nb::module_::import_("builtins");
    nb::object code = nb::steal(Py_CompileString(kPullerSource, "<pyzarvo async source>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), d->ptr(), d->ptr()));
    if (!done.is_valid()) throw nb::python_error();
    return d;
  }();
  return *ns;
}

}  // namespace

bool is_async_source(nb::handle input) {
  return nb::hasattr(input, "__aiter__") || nb::hasattr(input, "__anext__");
}

AsyncChunkSource::AsyncChunkSource(nb::handle source, PyRef loop, PyRef context)
    : loop_(std::move(loop)), context_(std::move(context)) {
  puller_ = PyRef::from(puller_namespace()["Puller"](source));
}

AsyncChunkSource::~AsyncChunkSource() {
  cancel_pull();
  // An item the last pull left pending for the next one is not wanted any more: cancelling it
  // (on the loop's thread) lets the caller's async generator run its clean-up now.
  PythonLock lock;
  if (!lock.acquired() || !puller_) return;
  try {
    nb::object pending = puller_.object().attr("pending");
    if (!pending.is_none()) loop_.object().attr("call_soon_threadsafe")(pending.attr("cancel"));
  } catch (nb::python_error&) {
    // The loop is closed: nothing runs the generator any more anyway.
  }
}

void AsyncChunkSource::cancel_pull() {
  if (!pull_) return;
  PythonLock lock;
  if (!lock.acquired()) return;
  // Thread-safe: the loop cancels its task, which cancels the pending item.
  nb::object pull = pull_.object();
  if (!nb::cast<bool>(pull.attr("done")())) pull.attr("cancel")();
}

runtime::Task<AsyncBatch> AsyncChunkSource::next_batch(std::size_t max_items, std::size_t max_bytes,
                                                       std::chrono::milliseconds budget) {
  auto executor = co_await asio::this_coro::executor;
  if (!outcomes_) outcomes_ = std::make_shared<Channel>(executor, 1);
  {
    PythonLock lock;
    if (!lock.acquired()) throw InterpreterGone{};
    try {
      nb::object pull = puller_namespace()["start"](context_.object(), puller_.object(), loop_.object(),
                                                    max_items, max_bytes, budget.count() / 1000.0);
      std::weak_ptr<Channel> channel = outcomes_;
      // Runs on the loop's thread (lock held) once the pull has ended.
      pull.attr("add_done_callback")(nb::cpp_function([channel](nb::handle f) {
        auto target = channel.lock();
        if (!target) return;
        Outcome outcome;
        if (nb::cast<bool>(f.attr("cancelled")())) {
          outcome.failed = true;
          outcome.value = PyRef::from(nb::module_::import_("asyncio").attr("CancelledError")());
        } else if (nb::object error = f.attr("exception")(); !error.is_none()) {
          outcome.failed = true;
          outcome.value = PyRef::from(error);
        } else {
          outcome.value = PyRef::from(f.attr("result")());
        }
        target->try_send(boost::system::error_code(), std::move(outcome));
      }));
      pull_ = PyRef::from(pull);
    } catch (nb::python_error& e) {
      throw CapturedPyError(PyRef::from(e.value()));
    }
  }
  struct CancelOnUnwind {
    AsyncChunkSource* source;
    bool armed = true;
    ~CancelOnUnwind() {
      if (armed) source->cancel_pull();
    }
  } guard{this};
  Outcome outcome = co_await outcomes_->async_receive(runtime::use_task);
  guard.armed = false;

  AsyncBatch batch;
  PythonLock lock;
  if (!lock.acquired()) throw InterpreterGone{};
  pull_.reset();
  if (outcome.failed) throw CapturedPyError(std::move(outcome.value));
  nb::tuple result = nb::borrow<nb::tuple>(outcome.value.get());
  batch.items = PyRef::from(result[0]);
  batch.exhausted = nb::cast<bool>(result[1]);
  co_return batch;
}

}  // namespace zarvo::py
