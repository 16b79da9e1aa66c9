// Work that may block for an unknown time (a caller's synchronous generator, a file on a slow
// disk) runs on threads of its own, so that it never holds a worker that other tasks need.
//
//   auto error = co_await run_blocking([&] { pull_the_next_items(); });   // exception or null
//
// Threads start on demand, one for each job that finds no idle thread (up to a cap), and end
// after a while without work. A job that has not started when the process begins to exit never
// starts. In a forked child the pool starts empty: queued jobs were the parent's.
#pragma once

#include <exception>
#include <functional>

#include "runtime/task.hpp"

namespace zarvo::runtime {

using BlockingJob = std::function<void()>;

// Runs `job` on a blocking thread and resumes the task on its own executor afterwards, with the
// job's exception or null. `job` may refer to the caller's frame: the task stays suspended until
// the job has finished, also when it is cancelled meanwhile.
Task<std::exception_ptr> run_blocking(BlockingJob job);

}  // namespace zarvo::runtime
