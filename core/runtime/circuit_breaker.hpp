// A circuit breaker for a service that may stop answering: after `failures` failed calls within
// `window`, calls fail at once (without trying) for `cool_down`; then one call probes, and its
// success closes the breaker again while its failure opens it for another cool-down. An outage
// then costs each call microseconds instead of the service's time-outs and retries.
//
//   CircuitBreaker breaker("the graph service", {});
//   if (!breaker.allow()) return fail_fast();
//   auto result = co_await call();
//   result ? breaker.success() : breaker.failure();
//
// It prints one line when it opens and one when it closes, not one per call. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace zarvo::runtime {

class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    std::size_t failures = 5;
    Clock::duration window = std::chrono::seconds(10);
    Clock::duration cool_down = std::chrono::seconds(1);
  };
  enum class State { Closed, Open, HalfOpen };

  // `name` names the service in the lines printed, e.g. "the graph service".
  CircuitBreaker(std::string name, Settings settings);

  // Whether a call may be tried now: always while closed; never while open; once the cool-down has
  // passed, one probe at a time (a probe that has not reported within a cool-down is replaced).
  bool allow();
  void success();
  void failure();

  State state() const;
  // How many times it has opened.
  std::size_t openings() const;
  const std::string& name() const { return name_; }

  // In a forked child: closed, nothing counted (the parent's calls are not the child's).
  void reset();
  // Closed, nothing counted, without a line (a new configuration trusts its services again).
  void close();

 private:
  void open(Clock::time_point now);  // lock held

  const std::string name_;
  const Settings settings_;
  mutable std::mutex mutex_;
  State state_ = State::Closed;
  std::deque<Clock::time_point> recent_failures_;
  Clock::time_point opened_at_{};
  Clock::time_point probe_started_{};
  bool probing_ = false;
  std::size_t openings_ = 0;
};

}  // namespace zarvo::runtime
