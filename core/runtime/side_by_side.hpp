// Running short CPU-bound jobs of one task on several workers at once.
//
//   auto errors = co_await run_side_by_side(std::move(jobs));   // e.g. {convert previous, hash, cut}
//
// Every job but the first is offered to the runtime's workers; the calling task then runs, in
// list order, each job no worker has started (the first always), and waits for the ones running
// elsewhere. Put the longest job first. So a busy (or one-thread)
// runtime simply runs the jobs in turn on the task's thread, and nothing ever waits for a worker
// to become free. A caller that runs inline on its own thread (see OfferToStandby) offers the jobs
// to the standby thread instead (standby_thread.hpp), which takes them from the end of the list,
// and runs the rest itself, without suspending.
#pragma once

#include <exception>
#include <functional>
#include <vector>

#include "runtime/task.hpp"

namespace zarvo::runtime {

using Job = std::function<void()>;

// Runs the jobs and resumes once all have finished, with each job's exception (or null) in list
// order. The jobs must neither suspend nor block; they may refer to the caller's frame (it stays
// suspended until every job has finished). The wait itself does not react to cancellation: the
// jobs are short, and the caller checks for cancellation afterwards.
Task<std::vector<std::exception_ptr>> run_side_by_side(std::vector<Job> jobs);

// While alive, run_side_by_side on this thread offers its jobs to the standby thread: for a small
// call run to completion on the caller's own thread, outside the worker runtime.
class OfferToStandby {
 public:
  OfferToStandby();
  ~OfferToStandby();
  OfferToStandby(const OfferToStandby&) = delete;
  OfferToStandby& operator=(const OfferToStandby&) = delete;

 private:
  bool previous_;
};

}  // namespace zarvo::runtime
