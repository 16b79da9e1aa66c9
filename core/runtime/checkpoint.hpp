// Suspension points for long CPU-bound loops.
#pragma once

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.hpp"

namespace zarvo::runtime {

// Throws operation_aborted if the running task has been asked to stop.
inline Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Gives the other tasks of the runtime a turn, then honours a pending cancellation. Deferred, not
// posted: the task goes behind the work already queued without waking another worker for it.
inline Task<void> checkpoint() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::defer(executor, use_task);
  co_await throw_if_cancelled();
}

// True when `error` is the exception a cancelled task ends with.
inline bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

}  // namespace zarvo::runtime
