#include "runtime/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarnwick::runtime::detail {

using namespace boost::asio::experimental::awaitable_operators;

// `||` runs both sides on the calling coroutine's executor, cancels the loser
// with a terminal cancellation and waits for it before it completes.
boost::asio::awaitable<bool> race_token(CancellationToken token, boost::asio::awaitable<void> op) {
  auto winner = co_await (std::move(op) || token.cancelled());
  co_return winner.index() == 0;
}

boost::asio::awaitable<bool> race_timer(Clock clock, Clock::duration limit,
                                        boost::asio::awaitable<void> op) {
  auto winner = co_await (std::move(op) || clock.sleep(limit));
  co_return winner.index() == 0;
}

}  // namespace tarnwick::runtime::detail
