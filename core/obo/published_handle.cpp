/*
 * Holds the OBO database handle last published for the process, and a separate copy of its pool
 * for readers that must not wait. `publish_handle` updates both while holding the slot's async
 * lock, and `published_handle` returns a copy of the current handle under the same lock.
 * `published_pool_now` reads only the pool copy under a plain mutex.
 */
#include "obo/published_handle.hpp"
#include "runtime/process_wide.hpp"

#include <memory>
#include <mutex>

#include "runtime/async_slot.hpp"
#include "runtime/fork_handlers.hpp"

namespace zarvo::obo {
namespace {

runtime::AsyncSlot<std::optional<OboPostgres>>& slot() {
  // Created on first use and reached through a pointer that is never freed.
  static auto* s = runtime::new_process_slot(std::optional<OboPostgres>());
  return *s;
}

// A copy of the published pool pointer that can be read without waiting.
struct PoolNow {
  std::mutex mutex;
  std::shared_ptr<ConnectionPool> pool;
};

PoolNow& pool_now() {
  // The mutex is renewed in a forked child, since another thread could have held it at the fork.
  static PoolNow& p = runtime::process_wide<PoolNow>(runtime::renew_lock(&PoolNow::mutex));
  return p;
}

}  // namespace

runtime::Task<void> publish_handle(OboPostgres handle) {
  // `previous` is declared before `guard` and so is destroyed after it: the old handle is torn
  // down only once the slot lock is released.
  std::optional<OboPostgres> previous;
  auto& s = slot();
  auto guard = co_await s.mutex.scoped_lock();
  {
    // The pool copy changes while the slot lock is held, so two publishes cannot leave it out of
    // step with the slot.
    std::lock_guard lock(pool_now().mutex);
    pool_now().pool = handle.pool;
  }
  previous = std::exchange(s.value, std::move(handle));
}

std::shared_ptr<ConnectionPool> published_pool_now() {
  std::lock_guard lock(pool_now().mutex);
  return pool_now().pool;
}

runtime::Task<std::optional<OboPostgres>> published_handle() {
  auto& s = slot();
  auto guard = co_await s.mutex.scoped_lock();
  // The caller gets a copy, which stays valid after the lock is released and a later publish
  // replaces the slot's value.
  co_return s.value;
}

}  // namespace zarvo::obo
