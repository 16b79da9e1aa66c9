#include "binding/bridge.hpp"
#include "runtime/process_wide.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/global_state.hpp"
#include "binding/diagnostic_queue.hpp"
#include "runtime/fork_handlers.hpp"
#include "runtime/side_by_side.hpp"
#include "runtime/worker_runtime.hpp"

#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace zarvo::py {
namespace asio = boost::asio;

namespace {

thread_local PyObject* t_task_loop = nullptr;
thread_local bool t_running_inline = false;

// Thrown by task_config() in a body run inline when the configuration's locks are taken: waiting
// for them with the interpreter lock held could wait for a worker that waits for that lock.
struct WouldWait : std::exception {};

struct TaskState {
  TaskState(PyRef loop, PyRef context) : scope(std::move(loop), std::move(context)) {}
  TaskScope scope;
  PyRef future;
  asio::strand<runtime::Executor> strand{asio::make_strand(runtime::WorkerRuntime::instance().executor())};
  asio::cancellation_signal cancel;
};

// Outcomes on their way to their loops. The first outcome for a loop schedules one drain there
// (one call_soon_threadsafe, one wake-up of the loop); outcomes that finish before the loop gets
// to run it join the same drain, and cost their worker no interpreter lock at all.
struct Outcome {
  PyRef future;
  PyRef value;
  std::exception_ptr error;
};

struct PendingOutcomes {
  std::mutex mutex;
  std::unordered_map<PyObject*, std::vector<Outcome>> by_loop;  // a key is present while its drain is scheduled
};

PendingOutcomes& pending_outcomes() {
  static PendingOutcomes& pending = runtime::process_wide<PendingOutcomes>([](PendingOutcomes& p) {
    runtime::renew(p.mutex);
    // The parent's futures: their loops do not run here.
    new std::unordered_map<PyObject*, std::vector<Outcome>>(std::move(p.by_loop));
    p.by_loop.clear();
  });
  return pending;
}

// Takes the outcomes queued for `loop` and ends its scheduled drain (any thread).
std::vector<Outcome> take_outcomes(PyObject* loop) {
  auto& pending = pending_outcomes();
  std::lock_guard guard(pending.mutex);
  auto it = pending.by_loop.find(loop);
  if (it == pending.by_loop.end()) return {};
  std::vector<Outcome> outcomes = std::move(it->second);
  pending.by_loop.erase(it);
  return outcomes;
}

// Loop side (lock held): completes every future whose outcome arrived. A future may have been
// cancelled meanwhile, so each is checked here.
void drain_outcomes(nb::handle loop) {
  for (Outcome& outcome : take_outcomes(loop.ptr())) {
    try {
      nb::object future = outcome.future.object();
      if (nb::cast<bool>(future.attr("done")())) continue;
      if (outcome.error) {
        future.attr("set_exception")(to_python_exception(outcome.error));
      } else {
        nb::object value = outcome.value ? outcome.value.object() : nb::none();
        future.attr("set_result")(value);
      }
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("pyzarvo: completing a future");
    }
  }
}

nb::object& drainer() {
  static nb::object* fn = new nb::object(nb::cpp_function(&drain_outcomes));
  return *fn;
}

// Worker side: the task has ended with `error` or `result`.
void deliver(const std::shared_ptr<TaskState>& state, std::exception_ptr error, PyRef result) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const InterpreterGone&) {
      return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return;  // cancelled
    } catch (...) {
    }
  }
  flush_diagnostics();  // the call's lines reach their loggers before its outcome
  PyObject* loop = state->scope.loop();
  bool schedule = false;
  {
    auto& pending = pending_outcomes();
    std::lock_guard guard(pending.mutex);
    auto [it, first] = pending.by_loop.try_emplace(loop);
    it->second.push_back(Outcome{std::move(state->future), std::move(result), error});
    schedule = first;
  }
  if (!schedule) return;
  PythonLock lock;
  if (!lock.acquired()) return;
  try {
    nb::handle(loop).attr("call_soon_threadsafe")(drainer(), nb::handle(loop));
  } catch (nb::python_error&) {
    // The loop is closed: nobody is waiting for these outcomes.
    take_outcomes(loop);
  }
}

// Parameters live in the coroutine frame, so the body's captures outlive every suspension.
runtime::Task<PyRef> run_task(std::shared_ptr<TaskState> state, TaskBody body) {
  co_return co_await body(state->scope);
}

}  // namespace

TaskScope::LoopScope::LoopScope(PyObject* loop) : previous(t_task_loop) { t_task_loop = loop; }
TaskScope::LoopScope::~LoopScope() { t_task_loop = previous; }

runtime::Task<config::ConfigSnapshot> task_config() {
  if (t_running_inline) {
    auto now = app::try_get_config();
    if (!now) throw WouldWait{};
    if (!*now) throw task_error(ErrorClass::configuration, now->error());
    co_return std::move(**now);
  }
  auto config = co_await app::aget_config();
  if (!config) throw task_error(ErrorClass::configuration, config.error());
  co_return std::move(*config);
}

bool running_inline() { return t_running_inline; }

void require_workers() {
  if (t_running_inline) throw WouldWait{};
}

nb::object caller_loop() {
  static nb::object* get_running_loop =
      new nb::object(nb::module_::import_("asyncio").attr("get_running_loop"));
  return t_task_loop != nullptr ? nb::borrow(t_task_loop) : (*get_running_loop)();
}

namespace {

// A copy of the caller's context variables. Lock held.
nb::object caller_context() {
  static nb::object* copy_context = new nb::object(nb::module_::import_("contextvars").attr("copy_context"));
  return (*copy_context)();
}

}  // namespace

nb::object spawn_awaitable(TaskBody body) {
  nb::object loop = caller_loop();
  nb::object context = caller_context();
  nb::object future = loop.attr("create_future")();

  auto state = std::make_shared<TaskState>(PyRef::from(loop), PyRef::from(context));
  state->future = PyRef::from(future);

  std::weak_ptr<TaskState> weak = state;
  future.attr("add_done_callback")(nb::cpp_function([weak](nb::handle f) {
    if (!nb::cast<bool>(f.attr("cancelled")())) return;
    if (auto s = weak.lock()) {
      // The signal belongs to the task's strand; emit it there.
      asio::post(s->strand, [s] { s->cancel.emit(asio::cancellation_type::all); });
    }
  }));

  // Posting to the strand waits for nothing that needs the interpreter lock.
  asio::co_spawn(state->strand, run_task(state, std::move(body)),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, PyRef result) {
                   deliver(state, e, std::move(result));
                 }));
  return future;
}

nb::object run_inline(TaskBody body) {
  nb::object loop = caller_loop();
  nb::object future = loop.attr("create_future")();
  // No context: an inline body pulls nothing on the loop.
  TaskScope scope(PyRef::from(loop), PyRef());

  // A context of this thread's own: the body's suspensions (checkpoints, side-by-side jobs) are
  // resumed right here.
  thread_local asio::io_context* inline_context = new asio::io_context(1);
  std::exception_ptr error;
  PyRef result;
  asio::co_spawn(*inline_context, body(scope), [&](std::exception_ptr e, PyRef r) {
    error = e;
    result = std::move(r);
  });
  {
    // The body waits for nothing outside this thread (see WouldWait), so run() returns.
    runtime::RuntimeContextScope driving;
    runtime::OfferToStandby side_jobs;
    t_running_inline = true;
    inline_context->run();
    t_running_inline = false;
    inline_context->restart();
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const WouldWait&) {
      return spawn_awaitable(std::move(body));  // nothing was done yet: the workers start over
    } catch (const InterpreterGone&) {
      return future;  // never completes: the interpreter is going away
    } catch (...) {
    }
    future.attr("set_exception")(to_python_exception(error));
  } else {
    future.attr("set_result")(result ? result.object() : nb::none());
  }
  return future;
}

}  // namespace zarvo::py
