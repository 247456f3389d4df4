// Racing an operation against a cancellation token or a deadline.
//
// `until_cancelled(token, op)` and `with_timeout(clock, limit, op)` run `op`
// and the token's (or timer's) wait side by side in the calling coroutine's
// executor. The first to finish wins; the loser is cancelled through its
// per-operation cancellation slot (terminal cancellation) and has finished,
// releasing what it held, before the helper returns. The result is `op`'s
// value, or Interrupted naming what won. If `op` throws (a bug), the
// exception propagates; a cancellation of the calling coroutine itself
// cancels both sides and throws operation_aborted, as any wait does.
//
// `op` must be cancellation-safe in the sense of README.md: when it loses it
// must leave no half-done effect (our channels, locks and timers are). A
// value it produced after losing is destroyed, not returned.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/store_into.hpp"

namespace tarnwick::runtime {

enum class Interrupted { cancelled, timed_out };

template <typename T>
using Raced = std::expected<T, Interrupted>;

namespace detail {
// True when `op` won.
boost::asio::awaitable<bool> race_token(CancellationToken token, boost::asio::awaitable<void> op);
boost::asio::awaitable<bool> race_timer(Clock clock, Clock::duration limit,
                                        boost::asio::awaitable<void> op);

template <typename T, typename Race>
boost::asio::awaitable<Raced<T>> race_with(boost::asio::awaitable<T> op, Race race,
                                           Interrupted loss) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    if (!co_await race(store_into(std::move(op), &done))) co_return std::unexpected(loss);
    co_return Raced<void>{};
  } else {
    std::optional<T> value;
    if (!co_await race(store_into(std::move(op), &value))) co_return std::unexpected(loss);
    co_return std::move(*value);
  }
}
}  // namespace detail

template <typename T>
boost::asio::awaitable<Raced<T>> until_cancelled(CancellationToken token,
                                                 boost::asio::awaitable<T> op) {
  return detail::race_with(
      std::move(op),
      [token = std::move(token)](boost::asio::awaitable<void> stored) {
        return detail::race_token(token, std::move(stored));
      },
      Interrupted::cancelled);
}

template <typename T>
boost::asio::awaitable<Raced<T>> with_timeout(Clock clock, Clock::duration limit,
                                              boost::asio::awaitable<T> op) {
  return detail::race_with(
      std::move(op),
      [clock, limit](boost::asio::awaitable<void> stored) {
        return detail::race_timer(clock, limit, std::move(stored));
      },
      Interrupted::timed_out);
}

}  // namespace tarnwick::runtime
