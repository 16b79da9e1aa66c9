#include "obo/published_handle.hpp"

#include "runtime/async_slot.hpp"

namespace zarvo::obo {
namespace {

runtime::AsyncSlot<std::optional<OboPostgres>>& slot() {
  static auto* s = runtime::new_process_slot(std::optional<OboPostgres>());
  return *s;
}

}  // namespace

runtime::Task<void> publish_handle(OboPostgres handle) {
  std::optional<OboPostgres> previous;
  auto& s = slot();
  auto guard = co_await s.mutex.scoped_lock();
  previous = std::exchange(s.value, std::move(handle));
}

runtime::Task<std::optional<OboPostgres>> published_handle() {
  auto& s = slot();
  auto guard = co_await s.mutex.scoped_lock();
  co_return s.value;
}

}  // namespace zarvo::obo
