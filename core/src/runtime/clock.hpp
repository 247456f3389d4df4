// Clock: where the runtime's delays come from, passed explicitly.
//
// Code that waits (a retry delay, a debounce, a shutdown bound) takes a Clock
// and sleeps through it. Production passes the default real-time clock; tests
// pass `Clock::scaled(0.001)` so that a delay of seconds lasts milliseconds,
// without changing the delays the code asks for. A test that must decide
// exactly when a delay ends drives the clock by hand (`driven_by`, with
// tests/support's ManualClock).
//
// Thread safety: a Clock is an immutable value; copy it freely.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::runtime {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;

  // Test hook: where the sleeps of a clock driven by hand go. The awaitable
  // `sleep` returns must keep alive whatever it uses.
  class Source {
   public:
    virtual ~Source() = default;
    virtual boost::asio::awaitable<void> sleep(duration delay) = 0;
  };

  // Real time.
  Clock() = default;
  // Every delay is multiplied by `factor` (> 0) before it is waited for.
  static Clock scaled(double factor);
  // Every sleep is handed to `source` (not null), unscaled.
  static Clock driven_by(std::shared_ptr<Source> source);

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
  std::shared_ptr<Source> source_;
};

}  // namespace tarnwick::runtime
