// The one way to hold process-wide state: an object made on first use, renewed in a forked child,
// never destroyed (worker threads and detached tasks may still use it while the process exits).
// Every such object, with its writer and readers, is listed in docs/architecture.md.
//
//   Counters& counters() {
//     static Counters& c = process_wide<Counters>([](Counters& c) { new (&c) Counters(); });
//     return c;
//   }
//
// `in_child` runs in a forked child right after the fork, while the child has one thread (see
// fork_handlers.hpp for what it may do); renew_lock(&T::mutex) is the common case: the object is
// kept, and a lock that a thread of the parent may have held is made free again.
#pragma once

#include <utility>

#include "runtime/fork_handlers.hpp"

namespace zarvo::runtime {

// Makes the object with `make()` (a T*), registers `in_child(T&)` for every later fork.
template <class T, class Make, class InChild>
T& process_wide_made(Make make, InChild in_child) {
  T* object = make();
  on_fork_child([object, in_child = std::move(in_child)] { in_child(*object); });
  return *object;
}

// The same for an object made with `new T(args...)`.
template <class T, class InChild, class... Args>
T& process_wide(InChild in_child, Args&&... args) {
  return process_wide_made<T>([&] { return new T(std::forward<Args>(args)...); }, std::move(in_child));
}

// The in-child step that keeps the object and frees its lock `member`.
template <class T, class Lock>
auto renew_lock(Lock T::*member) {
  return [member](T& object) { renew(object.*member); };
}

}  // namespace zarvo::runtime
