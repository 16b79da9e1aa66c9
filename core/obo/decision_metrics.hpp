// What an operator needs to know about the OBO decisions of this process: how many were made and
// how many fell back, by cause; how long they took; the connection pool; and the circuit breakers
// of the database and the graph service, which let calls fail at once during an outage.
//
//   obo::record_decision(took, faults.kind);   // at the end of every decision
//   auto now = obo::decision_metrics();        // a consistent-enough snapshot, any thread
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "obo/obo_types.hpp"
#include "runtime/circuit_breaker.hpp"

namespace zarvo::obo {

// Upper bounds (seconds) of the decision latency histogram's buckets; the last bucket is +Inf.
inline constexpr std::array<double, 14> kDecisionSecondsBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                0.1,    0.25,  0.5,    1,     2.5,   5,     10};

struct BreakerMetrics {
  runtime::CircuitBreaker::State state = runtime::CircuitBreaker::State::Closed;
  std::uint64_t openings = 0;
};

struct DecisionMetrics {
  std::uint64_t decided = 0;                  // made with the database's and the graph's answers
  std::array<std::uint64_t, 5> fell_back{};   // by Fallback (index 0, None, stays 0)
  std::array<std::uint64_t, kDecisionSecondsBounds.size() + 1> buckets{};  // not cumulative
  double seconds_sum = 0;
  // The published handle's connection pool (zeros without one).
  std::uint64_t pool_in_use = 0;
  std::uint64_t pool_idle = 0;
  std::uint64_t pool_waiting = 0;
  std::uint64_t pool_max = 0;
  BreakerMetrics database;
  BreakerMetrics graph_service;
};

// Counts one decision that took `took` and fell back for `why` (None: it was made).
void record_decision(std::chrono::steady_clock::duration took, Fallback why);
DecisionMetrics decision_metrics();

// The process's circuit breakers (created on first use, reset in a forked child and by configure).
runtime::CircuitBreaker& database_breaker();
runtime::CircuitBreaker& graph_breaker();
void reset_breakers();

// "No Zarvo service is configured" is said once, until a lookup succeeds or configure runs again:
// true when it is to be said now.
bool say_no_service();
void service_answered();

// The name of a fallback cause as the metrics label it ("database", "graph_service", ...).
const char* fallback_name(Fallback why);

}  // namespace zarvo::obo
