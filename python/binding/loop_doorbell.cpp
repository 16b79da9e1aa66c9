#include "binding/loop_doorbell.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "binding/error_classes.hpp"

namespace zarvo::py {

LoopDoorbell::LoopDoorbell() {
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) raise_from_errno("eventfd");
}

LoopDoorbell::~LoopDoorbell() {
  // Its owner outlives every ring (see the header), so nothing writes to the descriptor any more.
  if (fd_ >= 0) ::close(fd_);
}

void LoopDoorbell::watch(nb::handle loop, nb::object on_ring) {
  loop.attr("add_reader")(fd_, on_ring);
  loop_ = PyRef::from(loop);
}

void LoopDoorbell::unwatch() {
  if (!loop_ || unwatched_) return;
  unwatched_ = true;
  try {
    loop_.object().attr("remove_reader")(fd_);
  } catch (nb::python_error&) {
    // The loop is closed: it watches nothing any more.
  }
}

void LoopDoorbell::ring() const {
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void LoopDoorbell::clear() const {
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace zarvo::py
