// A thread that runs short CPU jobs for callers outside the worker runtime (a small call run on
// the event loop's own thread), so that such a caller can split its work in two without a round
// trip through the runtime.
//
// After a job the thread stays awake for a moment, spinning (and yielding to any thread that has
// work), before it sleeps: waking a sleeping thread costs about as much as the jobs it would run,
// so calls that follow each other find it awake. An offered job may still be waiting when its
// caller gets to it, so jobs are claimed, not assigned (see side_by_side.cpp): whoever claims a
// job first runs it.
#pragma once

#include <functional>

namespace zarvo::runtime {

// Hands `job` to the standby thread (started on first use, and again in a forked child). The job
// must neither block nor suspend, and reports its own failures (an exception is dropped).
// Returns false, dropping the job, when no thread can be started.
bool offer_to_standby(std::function<void()> job);

}  // namespace zarvo::runtime
