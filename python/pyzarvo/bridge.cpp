#include "bridge.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "config/global_state.hpp"
#include "diagnostics.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::py {
namespace asio = boost::asio;

namespace {

thread_local PyObject* t_task_loop = nullptr;

struct TaskState {
  TaskState(PyRef loop, PyRef context) : scope(std::move(loop), std::move(context)) {}
  TaskScope scope;
  PyRef future;
  PyRef context;
  PyRef loop;
  asio::strand<runtime::Executor> strand{asio::make_strand(runtime::WorkerRuntime::instance().executor())};
  asio::cancellation_signal cancel;
};

// Loop-side completer: runs on the event loop thread. The future may have been cancelled after
// the worker looked, so check again here.
void complete_future(nb::object future, bool failed, nb::object value) {
  if (nb::cast<bool>(future.attr("done")())) return;
  if (failed)
    future.attr("set_exception")(value);
  else
    future.attr("set_result")(value);
}

nb::object& completer() {
  static nb::object* fn = new nb::object(nb::cpp_function(&complete_future));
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
  PythonLock lock;
  if (!lock.acquired()) return;
  nb::object future = state->future.object();
  try {
    if (nb::cast<bool>(future.attr("cancelled")())) return;
    nb::object value = error ? to_python_exception(error) : result.object();
    if (!value.is_valid()) value = nb::none();
    state->loop.object().attr("call_soon_threadsafe")(completer(), future, error != nullptr, value,
                                                      nb::arg("context") = state->context.object());
  } catch (nb::python_error&) {
    // The loop is closed (or the future unusable): nobody is waiting for this outcome.
  }
}

// Parameters live in the coroutine frame, so the body's captures outlive every suspension.
runtime::Task<PyRef> run_task(std::shared_ptr<TaskState> state, TaskBody body) {
  co_return co_await body(state->scope);
}

}  // namespace

TaskScope::LoopScope::LoopScope(PyObject* loop) : previous(t_task_loop) { t_task_loop = loop; }
TaskScope::LoopScope::~LoopScope() { t_task_loop = previous; }

PyObject* current_task_loop() { return t_task_loop; }

runtime::Task<config::ConfigSnapshot> task_config() {
  auto config = co_await config::aget_config();
  if (!config) throw runtime_error(config.error());
  co_return std::move(*config);
}

nb::object spawn_awaitable(TaskBody body) {
  nb::object loop;
  if (t_task_loop != nullptr)
    loop = nb::borrow(t_task_loop);
  else
    loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  nb::object context = nb::module_::import_("contextvars").attr("copy_context")();
  nb::object future = loop.attr("create_future")();

  auto state = std::make_shared<TaskState>(PyRef::from(loop), PyRef::from(context));
  state->future = PyRef::from(future);
  state->context = PyRef::from(context);
  state->loop = PyRef::from(loop);

  std::weak_ptr<TaskState> weak = state;
  future.attr("add_done_callback")(nb::cpp_function([weak](nb::handle f) {
    if (!nb::cast<bool>(f.attr("cancelled")())) return;
    if (auto s = weak.lock()) {
      // The signal belongs to the task's strand; emit it there.
      asio::post(s->strand, [s] { s->cancel.emit(asio::cancellation_type::all); });
    }
  }));

  {
    nb::gil_scoped_release release;  // co_spawn may run nothing here, but keep lock order simple
    asio::co_spawn(state->strand, run_task(state, std::move(body)),
                   asio::bind_cancellation_slot(state->cancel.slot(),
                                                [state](std::exception_ptr e, PyRef result) {
                                                  deliver(state, e, std::move(result));
                                                }));
  }
  return future;
}

}  // namespace zarvo::py
