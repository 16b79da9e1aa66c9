// What a forked child does to the process-wide objects it inherits.
//
// A child process starts with one thread: the worker threads, and every task they were running,
// stay behind in the parent. Objects that outlive a fork (the worker runtime, the process-wide
// slots, connection pools) register a handler here; the handlers run in the child right after the
// fork, in registration order, while the child still has a single thread. A handler may allocate,
// but must not wait for anything, start a thread, or touch sockets it inherited other than by
// closing their descriptors (the parent keeps using the same connections).
#pragma once

#include <functional>
#include <new>

namespace zarvo::runtime {

// Registers `handler` for every later fork of this process (and of its children).
void on_fork_child(std::function<void()> handler);

// Makes `lock` usable again in a forked child, where a thread of the parent may have held it at
// the fork (that thread, and so the unlock, does not exist there). For use in a child handler.
template <class Lock>
void renew(Lock& lock) {
  new (&lock) Lock();
}

// Registers renew(lock) for the process-wide `lock`.
template <class Lock>
void renew_in_child(Lock& lock) {
  on_fork_child([&lock] { renew(lock); });
}

}  // namespace zarvo::runtime
