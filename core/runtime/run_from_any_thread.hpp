// Running a task to completion from any thread, including one that already drives a runtime.
//
// Blocking on a second runtime from a runtime thread could deadlock (the task may need the very
// thread that waits), so from such a thread the temporary runtime is driven by a helper thread
// while the caller waits for it. Elsewhere the calling thread drives it (block_on).
//
//   auto host = runtime::run_from_any_thread<std::optional<std::string>>(
//       [&] { return test_hosts_in_order(hosts); });
//   if (!host) report(host.error());   // no runtime, no helper thread, or the helper's task threw
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "runtime/block_on.hpp"
#include "util/result.hpp"

namespace zarvo::runtime {

// Why run_from_any_thread could not run its task.
struct RunFailure {
  enum class Kind {
    no_runtime,  // the temporary runtime could not be created
    no_thread,   // the helper thread could not be started
    panicked,    // the task threw on the helper thread
  };
  Kind kind;
  bool on_helper_thread = false;  // the failure happened on (or while starting) the helper thread
  std::string what;               // the exception's text (no_runtime, no_thread)
  std::string reason;             // its error code's message; `what` when it had no code
};

namespace detail {
// Creates a temporary runtime, on a helper thread when the caller drives a runtime, and calls
// `body` with it there. `body`'s exceptions reach the caller unless they happen on the helper.
util::Status<RunFailure> with_temporary_runtime(const std::function<void(TemporaryRuntime&)>& body);
}  // namespace detail

// The value of the task made by `make_task` (called on the thread that drives the runtime), run
// to completion on a temporary runtime of its own. The task's exception is rethrown when the
// calling thread drove it, and reported as `panicked` when a helper thread did.
template <class T>
util::Result<T, RunFailure> run_from_any_thread(const std::function<Task<T>()>& make_task) {
  std::optional<T> value;
  auto status = detail::with_temporary_runtime(
      [&](TemporaryRuntime& rt) { value.emplace(rt.block_on(make_task())); });
  if (!status) return util::Fail(std::move(status.error()));
  return std::move(*value);
}

}  // namespace zarvo::runtime
