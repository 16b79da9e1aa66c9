// pyzarvo.metrics(): the OBO decisions' counters and gauges as plain Python values, for a gateway
// to serve in whatever format its operators scrape.
#include <nanobind/nanobind.h>

#include <limits>

#include "bindings.hpp"
#include "obo/decision_metrics.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

const char* state_name(runtime::CircuitBreaker::State state) {
  switch (state) {
    case runtime::CircuitBreaker::State::Closed: return "closed";
    case runtime::CircuitBreaker::State::Open: return "open";
    case runtime::CircuitBreaker::State::HalfOpen: return "half_open";
  }
  // Reached only if the state holds a value outside the three enumerators; it is then reported as
  // closed.
  return "closed";
}

nb::dict breaker(const obo::BreakerMetrics& b) {
  nb::dict out;
  out["state"] = state_name(b.state);
  out["openings"] = b.openings;
  return out;
}

nb::dict metrics() {
  // Every value below is read from this single returned struct.
  const obo::DecisionMetrics m = obo::decision_metrics();
  nb::dict fell_back;
  // The four causes are listed one by one, and each one's enum value indexes the fell_back array,
  // so a cause left out of this list is never reported.
  for (auto why : {obo::Fallback::Database, obo::Fallback::Graph, obo::Fallback::NoService, obo::Fallback::Budget})
    fell_back[obo::fallback_name(why)] = m.fell_back[static_cast<size_t>(why)];
  nb::dict decisions;
  decisions["decided"] = m.decided;
  decisions["fell_back"] = fell_back;

  // Cumulative, as histograms are read: (upper bound, decisions that took at most that long).
  nb::list buckets;
  // below accumulates the counts, so each tuple holds the decisions at or under its bound; bucket
  // counts 2, 5, 1 give 2, 7, 8.
  uint64_t below = 0;
  for (size_t i = 0; i < m.buckets.size(); ++i) {
    below += m.buckets[i];
    // Buckets past the end of the listed bounds get an infinite upper bound, so the last tuple
    // counts every decision.
    const double bound = i < obo::kDecisionSecondsBounds.size() ? obo::kDecisionSecondsBounds[i]
                                                                 : std::numeric_limits<double>::infinity();
    buckets.append(nb::make_tuple(bound, below));
  }
  nb::dict seconds;
  seconds["buckets"] = buckets;
  seconds["sum"] = m.seconds_sum;
  // count is the final running total, that is, the sum over every bucket.
  seconds["count"] = below;

  nb::dict pool;
  pool["in_use"] = m.pool_in_use;
  pool["idle"] = m.pool_idle;
  pool["waiting"] = m.pool_waiting;
  pool["max"] = m.pool_max;

  nb::dict breakers;
  breakers["database"] = breaker(m.database);
  breakers["graph_service"] = breaker(m.graph_service);

  nb::dict out;
  out["decisions"] = decisions;
  out["decision_seconds"] = seconds;
  out["pool"] = pool;
  out["breakers"] = breakers;
  return out;
}

}  // namespace

void bind_metrics(nb::module_& m) {
  // The explicit signature shows metrics() with no parameters, and the docstring gives the shape
  // of the dict built above.
  m.def("metrics", &metrics, nb::sig("def metrics()"),
        "The OBO decisions of this process so far: {'decisions': {'decided': n, 'fell_back': {cause: n}},\n"
        "'decision_seconds': {'buckets': [(upper bound, decisions at most that long), ...], 'sum': s,\n"
        "'count': n}, 'pool': {'in_use', 'idle', 'waiting', 'max'}, 'breakers': {'database', 'graph_service':\n"
        "{'state': 'closed' | 'open' | 'half_open', 'openings': n}}}. Fallback causes: database,\n"
        "graph_service, no_service, budget. Counted from zero in a forked child.");
}

}  // namespace zarvo::py
