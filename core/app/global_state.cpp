/*
 * Holds the process-wide configuration slots and the calls that read and write them. The module
 * layer pairs a snapshot slot with an initialized flag, each behind its own async mutex:
 * publish_config stores the snapshot and then sets the flag, while readers check the flag and then
 * read the snapshot. get_config first tries the non-waiting path and otherwise waits on a
 * temporary runtime. The core-library slots sit behind poisonable blocking locks and are written
 * by swapping, so the value they replace is destroyed only after the lock is released. Each slot
 * is reached through a function-local static pointer, created on the first call.
 */
#include "app/global_state.hpp"
#include "runtime/process_wide.hpp"

#include <system_error>

#include <boost/system/system_error.hpp>

#include "runtime/block_on.hpp"
#include "runtime/fork_handlers.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::app {

namespace {

template <class T>
CoreSlot<T>* new_core_slot() {
  // The callback given to process_wide renews the slot's std::mutex and leaves its poison flag as
  // it was.
  return &runtime::process_wide<CoreSlot<T>>([](CoreSlot<T>& slot) { slot.mutex.renew_in_child(); });
}

}  // namespace

// ---- module layer ----------------------------------------------------------------------------

// A forked child keeps the published configuration with free locks (runtime::new_process_slot).
runtime::AsyncSlot<std::optional<ConfigSnapshot>>& GLOBAL_CONFIG() {
  // The static pointer is initialized once, on the first call, and every later call returns the
  // same slot.
  static auto* slot = runtime::new_process_slot(std::optional<ConfigSnapshot>());
  return *slot;
}

runtime::AsyncSlot<bool>& CONFIG_INITIALIZED() {
  static auto* slot = runtime::new_process_slot(false);
  return *slot;
}

runtime::Task<util::Result<ConfigSnapshot, std::string>> aget_config() {
  bool initialized;
  {
    auto& flag = CONFIG_INITIALIZED();
    // The flag's guard ends with this block, so this coroutine never holds both locks at once.
    auto guard = co_await flag.mutex.scoped_lock();
    initialized = flag.value;
  }
  // The snapshot is inconsistent only when the flag is true but the snapshot slot is empty.
  if (!initialized) co_return util::Fail(std::string(kConfigNotInitialized));
  auto& slot = GLOBAL_CONFIG();
  auto guard = co_await slot.mutex.scoped_lock();
  if (!slot.value) co_return util::Fail(std::string(kConfigInconsistent));
  // The snapshot is copied out under the lock, giving the caller its own reference.
  co_return *slot.value;
}

std::optional<util::Result<ConfigSnapshot, std::string>> try_get_config() {
  auto& flag = CONFIG_INITIALIZED();
  auto& slot = GLOBAL_CONFIG();
  // Both attempts are made, whatever the first gives.
  const bool have_flag = flag.mutex.try_lock();
  const bool have_slot = slot.mutex.try_lock();
  std::optional<util::Result<ConfigSnapshot, std::string>> result;
  // A result is produced only when both try_locks succeed. If only one succeeds, that lock is
  // still released below and the result stays empty.
  if (have_flag && have_slot) {
    if (!flag.value) {
      result.emplace(util::Fail(std::string(kConfigNotInitialized)));
    } else if (!slot.value) {
      result.emplace(util::Fail(std::string(kConfigInconsistent)));
    } else {
      result.emplace(*slot.value);
    }
  }
  // Release runs in the reverse order of acquisition, and only for the locks actually taken.
  if (have_slot) slot.mutex.unlock();
  if (have_flag) flag.mutex.unlock();
  return result;
}

util::Result<ConfigSnapshot, std::string> get_config() {
  if (auto now = try_get_config()) return std::move(*now);
  // A thread that drives a runtime must not wait: the holder may need this very thread to finish.
  if (runtime::in_runtime_context()) return util::Fail(std::string(kConfigContention));
  try {
    // The temporary runtime's construction may throw either std::system_error or boost's
    // system_error. Both are reported as text. block_on then waits for aget_config, which may
    // queue on the locks.
    runtime::TemporaryRuntime rt;
    return rt.block_on(aget_config());
  } catch (const std::system_error& e) {
    return util::Fail("Failed to create runtime: " + e.code().message());
  } catch (const boost::system::system_error& e) {
    return util::Fail("Failed to create runtime: " + e.code().message());
  }
}

runtime::Task<void> publish_config(ProcessorConfig config) {
  // The snapshot is built before any lock is taken, so the lock covers only the exchange.
  auto snapshot = std::make_shared<const ProcessorConfig>(std::move(config));
  std::optional<ConfigSnapshot> previous;
  {
    auto& slot = GLOBAL_CONFIG();
    auto guard = co_await slot.mutex.scoped_lock();
    // The old snapshot moves into `previous` and is destroyed after the guard is gone.
    previous = std::exchange(slot.value, std::move(snapshot));
  }
  {
    auto& flag = CONFIG_INITIALIZED();
    auto guard = co_await flag.mutex.scoped_lock();
    // The flag is set only after the snapshot is stored, so a reader that sees true finds a
    // snapshot.
    flag.value = true;
  }
  // `previous` drops the old snapshot's slot reference here, outside both locks.
}

// ---- core library ----------------------------------------------------------------------------

CoreSlot<std::optional<ConfigSnapshot>>& core_global_config_slot() {
  static auto* slot = new_core_slot<std::optional<ConfigSnapshot>>();
  return *slot;
}

CoreSlot<std::optional<obo::OboPostgres>>& core_global_obo_slot() {
  static auto* slot = new_core_slot<std::optional<obo::OboPostgres>>();
  return *slot;
}

util::Status<std::string> set_global_config(ProcessorConfig config) {
  std::optional<ConfigSnapshot> snapshot = std::make_shared<const ProcessorConfig>(std::move(config));
  auto& slot = core_global_config_slot();
  // run_locked fails only on poison. The swap leaves the old snapshot in `snapshot`, which is
  // destroyed on return, outside the lock.
  if (!slot.mutex.run_locked([&] { std::swap(slot.value, snapshot); })) {
    return util::Fail(std::string("Failed to acquire lock on global config: ") +
                      PoisonableMutex::kPoisonDescription);
  }
  return util::Ok{};  // the previous snapshot is released here, outside the lock
}

util::Status<std::string> set_global_obo_processor(obo::OboPostgres processor) {
  std::optional<obo::OboPostgres> incoming = std::move(processor);
  auto& slot = core_global_obo_slot();
  // The replaced processor ends up in `incoming` and is destroyed after the lock is released.
  if (!slot.mutex.run_locked([&] { std::swap(slot.value, incoming); })) {
    return util::Fail(std::string("Failed to acquire lock on OBO processor: ") +
                      PoisonableMutex::kPoisonDescription);
  }
  return util::Ok{};
}

}  // namespace zarvo::app
