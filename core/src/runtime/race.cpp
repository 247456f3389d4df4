#include "runtime/race.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/executor_context.hpp"

namespace asio = boost::asio;

namespace tarnwick::runtime::detail {
namespace {

// Not awaitable_operators' `||`: that waits for the first *success*, so an
// operation that throws would leave the race hanging on the token. Here the
// first to finish wins either way, the other is cancelled (terminal) and
// awaited, and the winner's exception is rethrown.
asio::awaitable<bool> first_wins(asio::awaitable<void> op, asio::awaitable<void> rival) {
  auto executor = co_await asio::this_coro::executor;
  // The loser's cancellation is emitted from here: only safe on its strand.
  check_task_strand(executor);
  auto [order, op_error, rival_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred),
          asio::co_spawn(executor, std::move(rival), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(asio::cancellation_type::terminal),
                      asio::use_awaitable);
  const bool op_won = order[0] == 0;
  if (auto error = op_won ? op_error : rival_error) std::rethrow_exception(error);
  co_return op_won;
}

}  // namespace

asio::awaitable<bool> race_token(CancellationToken token, asio::awaitable<void> op) {
  return first_wins(std::move(op), token.cancelled());
}

asio::awaitable<bool> race_timer(Clock clock, Clock::duration limit, asio::awaitable<void> op) {
  return first_wins(std::move(op), clock.sleep(limit));
}

}  // namespace tarnwick::runtime::detail
