// Wakes a callback on an asyncio loop from any thread, without the interpreter lock.
//
// A worker that took the lock to complete a future of the loop would wait for the lock while the
// loop's own Python code holds it, a whole switch interval when the loop is busy. A doorbell is an
// eventfd the loop watches instead: ring() writes to it, and the loop runs the callback in its own
// time, with the lock.
#pragma once

#include <nanobind/nanobind.h>

#include "binding/gil.hpp"

namespace zarvo::py {

namespace nb = nanobind;

class LoopDoorbell {
 public:
  // Creates the eventfd; raises OSError when there is none to have (lock held).
  LoopDoorbell();
  ~LoopDoorbell();
  LoopDoorbell(const LoopDoorbell&) = delete;
  LoopDoorbell& operator=(const LoopDoorbell&) = delete;

  // Starts watching on `loop`: after each ring, the loop calls `on_ring` (lock held, on the loop's
  // thread; at most once per doorbell). `on_ring` should hold its owner weakly: the loop keeps it
  // until unwatch().
  void watch(nb::handle loop, nb::object on_ring);
  // Stops watching (lock held, on the loop's thread; safe when the loop is closed, and twice).
  void unwatch();
  bool watched() const { return static_cast<bool>(loop_) && !unwatched_; }

  // Wakes the loop (any thread, no lock).
  void ring() const;
  // Takes the rings so far (in the callback).
  void clear() const;

 private:
  int fd_ = -1;
  PyRef loop_;
  bool unwatched_ = false;
};

}  // namespace zarvo::py
