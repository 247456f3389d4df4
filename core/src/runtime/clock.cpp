/*
 * Turns a requested delay into a wait, either on a steady_timer after scaling or, unscaled,
 * through the source given to `driven_by`.
 */
#include "runtime/clock.hpp"

#include <cassert>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tarnwick::runtime {

Clock Clock::scaled(double factor) {
  assert(factor > 0);
  return Clock(factor);
}

Clock Clock::driven_by(std::shared_ptr<Source> source) {
  assert(source != nullptr);
  Clock clock;
  clock.source_ = std::move(source);
  return clock;
}

Clock::duration Clock::real(duration delay) const {
  // Skips the round trip through double, which could lose ticks of a very long delay.
  if (factor_ == 1.0) return delay;
  // The product is computed in double, then truncated toward zero: 5 ticks at factor 0.5 become 2.
  return std::chrono::duration_cast<duration>(
      std::chrono::duration<double, duration::period>(static_cast<double>(delay.count()) * factor_));
}

namespace {

asio::awaitable<void> sleep_for(Clock::duration delay) {
  // The timer lives in the coroutine frame, so it outlasts the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Scaled here, not in the coroutine, so that the awaitable does not refer
// to this Clock.
asio::awaitable<void> Clock::sleep(duration delay) const {
  if (source_) return source_->sleep(delay);
  return sleep_for(real(delay));
}

}  // namespace tarnwick::runtime
