// Test helper: many tasks at once, each on a strand of its own (as the module's tasks run).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include "runtime/task.hpp"

namespace zarvo::testing {

// Starts `make(0)` .. `make(count - 1)` together, each on a new strand over `pool`, and returns
// their results in index order once every one has ended (rethrowing the first exception).
template <class T, class Make>
runtime::Task<std::vector<T>> run_concurrently(runtime::Executor pool, std::size_t count, Make make) {
  namespace asio = runtime::asio;
  using Ended = asio::experimental::concurrent_channel<runtime::Executor, void(boost::system::error_code)>;
  Ended ended(co_await asio::this_coro::executor, count);
  std::vector<std::optional<T>> values(count);
  std::vector<std::exception_ptr> errors(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The handler runs on the task's strand; the channel hands its writes over to this frame,
    // which stays alive until every task has reported.
    asio::co_spawn(asio::make_strand(pool), make(i), [&, i](std::exception_ptr e, T value) {
      if (e) errors[i] = e;
      else values[i].emplace(std::move(value));
      ended.try_send(boost::system::error_code());
    });
  }
  for (std::size_t i = 0; i < count; ++i) co_await ended.async_receive(runtime::use_task);
  std::vector<T> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    out.push_back(std::move(*values[i]));
  }
  co_return out;
}

}  // namespace zarvo::testing
