// Clock: where the runtime's delays come from, passed explicitly.
//
// Code that waits (a retry delay, a debounce, a shutdown bound) takes a Clock
// and sleeps through it. Production passes the default real-time clock; tests
// pass `Clock::scaled(0.001)` so that a delay of seconds lasts milliseconds,
// without changing the delays the code asks for.
//
// Thread safety: a Clock is an immutable value; copy it freely.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::runtime {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;

  // Real time.
  Clock() = default;
  // Every delay is multiplied by `factor` (> 0) before it is waited for.
  static Clock scaled(double factor);

  double factor() const { return factor_; }
  // The time actually waited for a requested `delay`.
  duration real(duration delay) const;

  // Suspends the calling coroutine for `delay` (scaled) on its own executor.
  // Cancellation through the coroutine's slot stops the timer and throws
  // operation_aborted.
  boost::asio::awaitable<void> sleep(duration delay) const;

 private:
  explicit Clock(double factor) : factor_(factor) {}
  double factor_ = 1.0;
};

}  // namespace tarnwick::runtime
