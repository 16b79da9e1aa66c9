// Common vocabulary of the asynchronous core: every asynchronous operation is a C++20 coroutine
// returning `Task<T>` (an Asio awaitable) and runs on an Asio executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvo::runtime {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

template <class T = void>
using Task = asio::awaitable<T, Executor>;

inline constexpr auto use_task = asio::use_awaitable_t<Executor>{};

}  // namespace zarvo::runtime
