// A process-wide value behind an AsyncMutex: the shape of the slots that publish the current
// configuration and the OBO handle to the entry points.
#pragma once

#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/process_wide.hpp"
#include "runtime/fork_handlers.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::runtime {

template <class T>
struct AsyncSlot {
  AsyncSlot(Executor fallback, T initial) : mutex(std::move(fallback)), value(std::move(initial)) {}
  AsyncMutex mutex;
  T value;  // read or written only while `mutex` is held
};

// A new slot on the worker runtime, never destroyed (worker threads may use it while the process
// exits). A forked child keeps its value with a free lock.
template <class T>
AsyncSlot<T>* new_process_slot(T initial) {
  return &process_wide<AsyncSlot<T>>([](AsyncSlot<T>& slot) { slot.mutex.reset_in_child(); },
                                     WorkerRuntime::instance().executor(), std::move(initial));
}

}  // namespace zarvo::runtime
