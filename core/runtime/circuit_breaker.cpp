/*
 * Keeps the breaker's state under one mutex: allow() turns an open breaker half-open once the
 * cool-down has passed and hands out one probe at a time, success() closes it, and failure()
 * counts failures in a sliding window and opens it at the threshold. Lines are printed after the
 * lock is released, and only when success() leaves a non-closed state or failure() opens a closed
 * breaker.
 */
#include "runtime/circuit_breaker.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/output.hpp"

namespace zarvo::runtime {
namespace {

double seconds(CircuitBreaker::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

CircuitBreaker::CircuitBreaker(std::string name, Settings settings) : name_(std::move(name)), settings_(settings) {}

bool CircuitBreaker::allow() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  switch (state_) {
    case State::Closed:
      return true;
    case State::Open:
      // With a 1 s cool-down, a breaker opened at t=0 refuses a call at t=0.4, while a call at
      // t=1.2 falls through to the half-open case as a fresh probe.
      if (now - opened_at_ < settings_.cool_down) return false;
      state_ = State::HalfOpen;
      probing_ = false;
      [[fallthrough]];
    case State::HalfOpen:
      // A probe still out after a whole cool-down counts as lost, so the next call becomes the
      // probe.
      if (probing_ && now - probe_started_ < settings_.cool_down) return false;
      probing_ = true;
      probe_started_ = now;
      return true;
  }
  return true;
}

void CircuitBreaker::success() {
  bool closed_now = false;
  {
    std::lock_guard lock(mutex_);
    recent_failures_.clear();
    closed_now = state_ != State::Closed;
    state_ = State::Closed;
    probing_ = false;
  }
  if (closed_now) util::print_line("[INFO] " + name_ + " answers again: calls to it go ahead");
}

void CircuitBreaker::open(Clock::time_point now) {
  state_ = State::Open;
  opened_at_ = now;
  probing_ = false;
  recent_failures_.clear();
  ++openings_;
}

void CircuitBreaker::failure() {
  const auto now = Clock::now();
  bool opened_now = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::HalfOpen) {
      open(now);  // the probe failed: another cool-down, no new line
      return;
    }
    if (state_ == State::Open) return;
    recent_failures_.push_back(now);
    while (!recent_failures_.empty() && now - recent_failures_.front() > settings_.window) recent_failures_.pop_front();
    if (recent_failures_.size() >= settings_.failures) {
      open(now);
      opened_now = true;
    }
  }
  if (opened_now) {
    util::print_line(fmt::format("[WARNING] {} failed {} times within {:g} s: calls to it fail at once for {:g} s, "
                                 "then one tries again",
                                 name_, settings_.failures, seconds(settings_.window), seconds(settings_.cool_down)));
  }
}

CircuitBreaker::State CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::size_t CircuitBreaker::openings() const {
  std::lock_guard lock(mutex_);
  return openings_;
}

void CircuitBreaker::close() {
  std::lock_guard lock(mutex_);
  state_ = State::Closed;
  recent_failures_.clear();
  probing_ = false;
}

void CircuitBreaker::reset() {
  new (&mutex_) std::mutex();
  state_ = State::Closed;
  recent_failures_.clear();
  probing_ = false;
}

}  // namespace zarvo::runtime
