/*
 * Tests the process-wide configuration slots. The module-layer pair, GLOBAL_CONFIG and
 * CONFIG_INITIALIZED, each hold a value behind an async mutex, and the tests check how get_config,
 * aget_config and publish_config read and write them. The core library slots are written through
 * set_global_config and set_global_obo_processor under a PoisonableMutex, and the published OBO
 * handle is tested too. The ModuleSlots fixture copies the pair out in SetUp and writes it back in
 * TearDown, so each test can force any combination of flag and snapshot. Each of those accesses
 * takes the slot's own lock inside runtime::block_on.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/global_state.hpp"
#include "obo/published_handle.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"
#include "runtime/worker_runtime.hpp"

using namespace zarvo::app;
using namespace zarvo;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Saves the module-layer configuration slots and restores them afterwards, so that each test can
// put them in the state it needs.
class ModuleSlots : public ::testing::Test {
 protected:
  // The config lock is released at the end of the inner scope before the flag lock is taken, so
  // the fixture never holds both.
  void SetUp() override {
    runtime::block_on([this]() -> runtime::Task<void> {
      {
        auto g = co_await GLOBAL_CONFIG().mutex.scoped_lock();
        saved_config_ = GLOBAL_CONFIG().value;
      }
      auto g = co_await CONFIG_INITIALIZED().mutex.scoped_lock();
      saved_flag_ = CONFIG_INITIALIZED().value;
    }());
  }
  // Writes back what SetUp saved, so a test that forces an odd state does not leak it into later
  // tests.
  void TearDown() override { set_state(saved_flag_, saved_config_); }

  // Writes the snapshot first and then the flag, each under its own lock. The flag is what the
  // accessors check first.
  static void set_state(bool flag, std::optional<ConfigSnapshot> config) {
    runtime::block_on([&]() -> runtime::Task<void> {
      {
        auto g = co_await GLOBAL_CONFIG().mutex.scoped_lock();
        GLOBAL_CONFIG().value = config;
      }
      auto g = co_await CONFIG_INITIALIZED().mutex.scoped_lock();
      CONFIG_INITIALIZED().value = flag;
    }());
  }

  static ConfigSnapshot snapshot_with_buffer(uint64_t buffer_size) {
    ProcessorConfig c;
    c.buffer_size = buffer_size;
    // ConfigSnapshot is built from a shared pointer to a const ProcessorConfig, so tests can
    // compare identity with .get().
    return std::make_shared<const ProcessorConfig>(c);
  }

 private:
  bool saved_flag_ = false;
  std::optional<ConfigSnapshot> saved_config_;
};

}  // namespace

TEST_F(ModuleSlots, AccessorsReportTheSlotState) {
  struct Case {
    const char* name;
    bool flag;
    std::optional<ConfigSnapshot> config;
    std::optional<std::string> error;
  };
  auto snap = snapshot_with_buffer(77);
  // The flag decides first. False means "not initialized" even when a snapshot is stored. True
  // with no snapshot is the inconsistent state, and only true with a snapshot succeeds.
  const Case cases[] = {
      {"before configure", false, std::nullopt, kConfigNotInitialized},
      {"flag false wins over a stored snapshot", false, snap, kConfigNotInitialized},
      {"flag without snapshot", true, std::nullopt, kConfigInconsistent},
      {"configured", true, snap, std::nullopt},
  };
  for (const auto& c : cases) {
    set_state(c.flag, c.config);
    auto blocking = get_config();
    auto awaited = runtime::block_on(aget_config());
    // The blocking and awaited accessors must agree on every case.
    for (auto* r : {&blocking, &awaited}) {
      if (c.error) {
        ASSERT_FALSE(r->ok()) << c.name;
        EXPECT_EQ(r->error(), *c.error) << c.name;
      } else {
        ASSERT_TRUE(r->ok()) << c.name;
        // Pointer equality shows the accessor hands out the stored snapshot object and does not
        // build a new config.
        EXPECT_EQ(r->value().get(), snap.get()) << c.name << ": a new reference, not a copy";
      }
    }
  }
  EXPECT_EQ(std::string(kConfigNotInitialized), "Configuration not initialized. Call configure first.");
  EXPECT_EQ(std::string(kConfigInconsistent), "Internal error: Configuration state inconsistent.");
}

TEST_F(ModuleSlots, PublishStoresTheSnapshotBeforeSettingTheFlag) {
  // Readers racing with the first publication must see "not initialised" or the snapshot, never
  // the inconsistent state.
  for (int round = 0; round < 20; ++round) {
    // Each round starts unpublished, so the readers race with the very first publication.
    set_state(false, std::nullopt);
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::atomic<int> readers_done{0};
    auto ex = runtime::WorkerRuntime::instance().executor();
    for (int i = 0; i < 2; ++i) {
      // Each reader runs on its own strand and polls until stop is set. Any inconsistent result is
      // counted.
      asio::co_spawn(asio::make_strand(ex), [&]() -> runtime::Task<void> {
        while (!stop) {
          auto r = co_await aget_config();
          if (!r.ok() && r.error() == kConfigInconsistent) ++inconsistent;
        }
        ++readers_done;
      }, asio::detached);
    }
    ProcessorConfig config;
    config.buffer_size = 5;
    runtime::block_on(publish_config(config));
    auto after = get_config();
    stop = true;
    while (readers_done < 2) std::this_thread::yield();
    EXPECT_EQ(inconsistent, 0);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ((*after)->buffer_size, 5u);
  }
}

// get_config hands out a shared snapshot. Republishing swaps which snapshot the slot holds, so the
// one held from the first publication still reads 1.
TEST_F(ModuleSlots, RepublishingReplacesTheSnapshotButHeldOnesStay) {
  ProcessorConfig first;
  first.buffer_size = 1;
  runtime::block_on(publish_config(first));
  auto held = get_config();
  ASSERT_TRUE(held.ok());
  ProcessorConfig second;
  second.buffer_size = 2;
  runtime::block_on(publish_config(second));
  auto now = get_config();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ((*held)->buffer_size, 1u);
  EXPECT_EQ((*now)->buffer_size, 2u);
}

// The coroutine holds one of the two locks and then calls the blocking get_config on the same
// thread. Waiting could never end, because the holder only unlocks after get_config returns. The
// call must instead fail at once with the contention message.
TEST_F(ModuleSlots, BlockingAccessInsideARuntimeFailsAtOnceOnContention) {
  set_state(true, snapshot_with_buffer(3));
  for (auto* mutex : {&GLOBAL_CONFIG().mutex, &CONFIG_INITIALIZED().mutex}) {
    auto outcome = runtime::block_on([mutex]() -> runtime::Task<util::Result<ConfigSnapshot, std::string>> {
      co_await mutex->lock();
      // This thread drives the runtime; another task holds a lock.
      auto r = get_config();
      mutex->unlock();
      co_return r;
    }());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(),
              "Configuration access failed: lock contention in async context. This suggests a "
              "deadlock or configuration access from multiple threads.");
    // The failed attempt released whichever lock it did obtain.
    EXPECT_TRUE(GLOBAL_CONFIG().mutex.try_lock());
    GLOBAL_CONFIG().mutex.unlock();
    EXPECT_TRUE(CONFIG_INITIALIZED().mutex.try_lock());
    CONFIG_INITIALIZED().mutex.unlock();
  }
  // Without contention the same call from inside a runtime succeeds.
  auto free = runtime::block_on([]() -> runtime::Task<util::Result<ConfigSnapshot, std::string>> {
    co_return get_config();
  }());
  ASSERT_TRUE(free.ok());
  EXPECT_EQ((*free)->buffer_size, 3u);
}

TEST_F(ModuleSlots, BlockingAccessOutsideARuntimeWaitsForTheHolder) {
  set_state(true, snapshot_with_buffer(4));
  std::promise<void> locked;
  auto released = asio::co_spawn(
      asio::make_strand(runtime::WorkerRuntime::instance().executor()),
      [&]() -> runtime::Task<void> {
        // The holder keeps the config lock for 100 ms on a worker strand.
        auto guard = co_await GLOBAL_CONFIG().mutex.scoped_lock();
        locked.set_value();
        co_await runtime::sleep_for(100ms);
      },
      asio::use_future);
  // Timing starts only once the lock is surely held. A wait of at least 50 ms shows the blocking
  // call outside a runtime waited instead of failing.
  locked.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  auto r = get_config();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // get() waits for the holder to finish and rethrows anything it threw.
  released.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->buffer_size, 4u);
}

TEST(PublishedOboHandle, PublishReplacesAndReadersGetCopies) {
  obo::OboPostgres ready;
  ready.initialized = true;
  // The first publish stores an initialized handle. The second, with a default OboPostgres,
  // replaces it, so readers then see initialized false.
  runtime::block_on(obo::publish_handle(ready));
  auto got = runtime::block_on(obo::published_handle());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->initialized);
  runtime::block_on(obo::publish_handle(obo::OboPostgres{}));
  got = runtime::block_on(obo::published_handle());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->initialized);
}

// ---- core library slots ----------------------------------------------------------------------

TEST(CoreSlots, SettersStoreAndReplace) {
  ProcessorConfig c;
  c.buffer_size = 11;
  ASSERT_TRUE(set_global_config(c).ok());
  ConfigSnapshot first;
  // run_locked reads the optional value under the slot's PoisonableMutex. The stored snapshot is
  // copied out while the lock is held.
  core_global_config_slot().mutex.run_locked([&] { first = *core_global_config_slot().value; });
  EXPECT_EQ(first->buffer_size, 11u);
  c.buffer_size = 12;
  ASSERT_TRUE(set_global_config(c).ok());
  ConfigSnapshot second;
  core_global_config_slot().mutex.run_locked([&] { second = *core_global_config_slot().value; });
  EXPECT_EQ(second->buffer_size, 12u);
  // first still reads 11 after the second setter, so a setter stores a new snapshot rather than
  // changing the stored one.
  EXPECT_EQ(first->buffer_size, 11u);  // the earlier snapshot is unchanged

  obo::OboPostgres p;
  p.initialized = true;
  ASSERT_TRUE(set_global_obo_processor(p).ok());
  bool stored = false;
  core_global_obo_slot().mutex.run_locked([&] { stored = core_global_obo_slot().value->initialized; });
  EXPECT_TRUE(stored);
}

TEST(CoreSlots, PoisonedLocksRefuseTheSetters) {
  struct Case {
    PoisonableMutex* mutex;
    std::function<util::Status<std::string>()> set;
    std::string error;
  };
  const Case cases[] = {
      {&core_global_config_slot().mutex, [] { return set_global_config(ProcessorConfig{}); },
       "Failed to acquire lock on global config: poisoned lock: another task failed inside"},
      {&core_global_obo_slot().mutex, [] { return set_global_obo_processor(obo::OboPostgres{}); },
       "Failed to acquire lock on OBO processor: poisoned lock: another task failed inside"},
  };
  for (const auto& c : cases) {
    // A throw inside run_locked propagates and leaves the mutex poisoned. The setter then refuses
    // with a message naming the slot.
    EXPECT_THROW(c.mutex->run_locked([] { throw std::runtime_error("failure under the lock"); }),
                 std::runtime_error);
    EXPECT_TRUE(c.mutex->is_poisoned());
    auto r = c.set();
    // Poison is cleared before the ASSERT, so an early return cannot leave the slot poisoned for
    // later tests. After clearing, the setter succeeds again.
    c.mutex->clear_poison();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(c.set().ok());
  }
}
