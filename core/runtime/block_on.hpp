// Running a task to completion from a blocking thread, on a temporary runtime of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::runtime {

// A temporary multi-threaded runtime that lives as long as the object. The constructing thread
// drives it inside block_on; `extra_threads` more threads help while a task runs.
//
// Each task runs on a strand of its own, as the worker runtime's tasks do: a Beast stream's
// time-out, a timer racing an operation (`||`) and the cancellation they send each other are
// handlers of one task that must never run at the same time on two threads. The strand's inner
// executor stays reachable for work that is meant to run side by side (run_side_by_side).
//
// The context goes away with the object, once drive() has seen no outstanding work. Whatever
// wakes one of its tasks from another thread must count as outstanding work until its post()
// has returned (Asio's own operations do; so does AsyncMutex's hand-off).
class TemporaryRuntime {
 public:
  explicit TemporaryRuntime(unsigned extra_threads = 1) : extra_threads_(extra_threads) {}

  // The runtime's threads, without a strand: spawn tasks on `asio::make_strand(executor())`.
  Executor executor() { return context_.get_executor(); }

  // Runs `task` to completion and returns its value or rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    asio::co_spawn(asio::make_strand(executor()), std::move(task), [&](std::exception_ptr e, T v) {
      if (e) error = e; else value.emplace(std::move(v));
    });
    drive();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  void block_on(Task<void> task) {
    std::exception_ptr error;
    asio::co_spawn(asio::make_strand(executor()), std::move(task), [&](std::exception_ptr e) { error = e; });
    drive();
    if (error) std::rethrow_exception(error);
  }

 private:
  void drive();

  asio::io_context context_;
  unsigned extra_threads_;
};

// Runs `task` on a fresh temporary runtime and blocks until it ends.
template <class T>
T block_on(Task<T> task) {
  TemporaryRuntime rt;
  return rt.block_on(std::move(task));
}

}  // namespace zarvo::runtime
