// Process-wide configuration state.
//
// Module layer (read by every entry point): GLOBAL_CONFIG and CONFIG_INITIALIZED, each behind its
// own AsyncMutex. A lock is held only for a copy or a swap, and no path waits for one of them while
// holding another. The published OBO handle has a slot of the same kind in obo/published_handle.hpp.
//
// Core library (written by the start-up sequence, never read by processing): a configuration slot
// and an OBO slot behind blocking locks that become unusable ("poisoned") when the code running
// under them throws.
//
// All slots are created on first use and never destroyed (worker threads may use them while the
// process exits).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "config/processor_config.hpp"
#include "obo/obo_postgres.hpp"
#include "runtime/async_slot.hpp"
#include "runtime/fork_handlers.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::app {

using config::ConfigSnapshot;
using config::ProcessorConfig;

// ---- module layer ----------------------------------------------------------------------------

runtime::AsyncSlot<std::optional<ConfigSnapshot>>& GLOBAL_CONFIG();
runtime::AsyncSlot<bool>& CONFIG_INITIALIZED();

inline constexpr const char* kConfigNotInitialized =
    "Configuration not initialized. Call configure first.";
inline constexpr const char* kConfigInconsistent = "Internal error: Configuration state inconsistent.";
inline constexpr const char* kConfigContention =
    "Configuration access failed: lock contention in async context. This suggests a deadlock or "
    "configuration access from multiple threads.";

// The current snapshot (a new reference), or one of the texts above.
runtime::Task<util::Result<ConfigSnapshot, std::string>> aget_config();

// The snapshot (or one of the texts above) when both locks are free right now; nothing when
// another task holds one of them. Never waits.
std::optional<util::Result<ConfigSnapshot, std::string>> try_get_config();

// Blocking form for synchronous callers. Tries both locks without waiting; on contention it fails
// at once with kConfigContention when the calling thread drives a runtime, else it waits on a
// temporary runtime of its own ("Failed to create runtime: {}" when that cannot be built).
util::Result<ConfigSnapshot, std::string> get_config();

// Stores a new snapshot of `config`, then sets CONFIG_INITIALIZED; each under its own lock, never
// both at once, so a reader that sees the flag always finds a snapshot.
runtime::Task<void> publish_config(ProcessorConfig config);

// ---- core library ----------------------------------------------------------------------------

// A blocking lock that is poisoned when the code run under it throws; a poisoned lock refuses
// further use until clear_poison().
class PoisonableMutex {
 public:
  static constexpr const char* kPoisonDescription = "poisoned lock: another task failed inside";

  // Runs `fn` under the lock. Returns false (without running it) when the lock is poisoned. If
  // `fn` throws, the lock is poisoned and the exception propagates.
  template <class F>
  bool run_locked(F&& fn) {
    std::lock_guard guard(mutex_);
    if (poisoned_) return false;
    try {
      fn();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  bool is_poisoned() {
    std::lock_guard guard(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::lock_guard guard(mutex_);
    poisoned_ = false;
  }

  // In a forked child the thread that may have held the lock is gone; poisoning stays.
  void renew_in_child() { runtime::renew(mutex_); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

template <class T>
struct CoreSlot {
  PoisonableMutex mutex;
  T value;  // read or written only inside mutex.run_locked
};

CoreSlot<std::optional<ConfigSnapshot>>& core_global_config_slot();
CoreSlot<std::optional<obo::OboPostgres>>& core_global_obo_slot();

// "Failed to acquire lock on global config: {}" when the lock is poisoned.
util::Status<std::string> set_global_config(ProcessorConfig config);
// "Failed to acquire lock on OBO processor: {}" when the lock is poisoned.
util::Status<std::string> set_global_obo_processor(obo::OboPostgres processor);

}  // namespace zarvo::app
