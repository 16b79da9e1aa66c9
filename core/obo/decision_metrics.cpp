/*
 * Keeps this process's decision counters in relaxed atomics and its two circuit breakers, and
 * combines them with the published pool's stats into one snapshot. record_decision updates the
 * counters from any thread. decision_metrics reads each counter on its own, so a snapshot taken
 * during a record can show the new count without the new latency sum. The counters and breakers
 * come from runtime::process_wide with a handler: the handler rebuilds the counters and resets a
 * breaker.
 */
#include "obo/decision_metrics.hpp"
#include "runtime/process_wide.hpp"

#include <atomic>
#include <mutex>

#include "obo/connection_pool.hpp"
#include "obo/published_handle.hpp"
#include "runtime/fork_handlers.hpp"

namespace zarvo::obo {
namespace {

struct Counters {
  std::atomic<std::uint64_t> decided{0};
  // Indexed by the Fallback value cast to size_t, one entry per case of fallback_name;
  // record_decision never adds to index 0 (None).
  std::array<std::atomic<std::uint64_t>, 5> fell_back{};
  // One bucket more than there are bounds: the last one counts every decision slower than the
  // largest bound, 10 s.
  std::array<std::atomic<std::uint64_t>, kDecisionSecondsBounds.size() + 1> buckets{};
  // The sum is kept in whole microseconds so that it fits an atomic integer; each record drops
  // anything below a microsecond.
  std::atomic<std::uint64_t> micros_sum{0};
};

// A forked child counts from zero.
Counters& counters() {
  // Placement new rebuilds the object over its existing storage, so every atomic starts again at
  // 0.
  static Counters& c = runtime::process_wide<Counters>([](Counters& created) { new (&created) Counters(); });
  return c;
}

// A process-wide breaker, reset in a forked child.
runtime::CircuitBreaker* new_breaker(const char* name) {
  // database_breaker and graph_breaker each call this once and keep the pointer in a
  // function-local static, so a breaker is created on first use.
  return &runtime::process_wide<runtime::CircuitBreaker>([](runtime::CircuitBreaker& b) { b.reset(); }, name,
                                                         runtime::CircuitBreaker::Settings{});
}

BreakerMetrics metrics_of(const runtime::CircuitBreaker& b) { return {b.state(), b.openings()}; }

}  // namespace

const char* fallback_name(Fallback why) {
  switch (why) {
    case Fallback::None: return "none";
    case Fallback::Database: return "database";
    case Fallback::Graph: return "graph_service";
    case Fallback::NoService: return "no_service";
    case Fallback::Budget: return "budget";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

runtime::CircuitBreaker& database_breaker() {
  static runtime::CircuitBreaker* b = new_breaker("OBO: the database");
  return *b;
}

runtime::CircuitBreaker& graph_breaker() {
  static runtime::CircuitBreaker* b = new_breaker("OBO: the graph service");
  return *b;
}

namespace {
std::atomic<bool> no_service_said{false};
}  // namespace

// True only for the first caller since the flag was last cleared: exchange sets the flag and
// returns its old value, so of several concurrent callers only one gets true.
bool say_no_service() { return !no_service_said.exchange(true); }

// Clearing the flag makes the next say_no_service return true again.
void service_answered() { no_service_said = false; }

void reset_breakers() {
  database_breaker().close();
  graph_breaker().close();
  service_answered();
}

void record_decision(std::chrono::steady_clock::duration took, Fallback why) {
  auto& c = counters();
  if (why == Fallback::None) {
    c.decided.fetch_add(1, std::memory_order_relaxed);
  } else {
    c.fell_back[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < kDecisionSecondsBounds.size() && seconds > kDecisionSecondsBounds[bucket]) ++bucket;
  c.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // Truncates: 0.0000019 s adds 1 microsecond.
  c.micros_sum.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

DecisionMetrics decision_metrics() {
  auto& c = counters();
  DecisionMetrics m;
  m.decided = c.decided.load(std::memory_order_relaxed);
  for (size_t i = 0; i < m.fell_back.size(); ++i) m.fell_back[i] = c.fell_back[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < m.buckets.size(); ++i) m.buckets[i] = c.buckets[i].load(std::memory_order_relaxed);
  m.seconds_sum = static_cast<double>(c.micros_sum.load(std::memory_order_relaxed)) / 1e6;
  // With no published pool, the four pool fields stay 0.
  if (auto pool = published_pool_now()) {
    const auto stats = pool->stats();
    m.pool_in_use = stats.in_use;
    m.pool_idle = stats.idle;
    m.pool_waiting = stats.waiting;
    m.pool_max = stats.max;
  }
  m.database = metrics_of(database_breaker());
  m.graph_service = metrics_of(graph_breaker());
  return m;
}

}  // namespace zarvo::obo
