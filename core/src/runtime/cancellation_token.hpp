// CancellationToken: asks a turn, a request or a connection to stop.
//
// A token is a cheap handle on shared state; copies see the same state.
// `cancel()` is permanent and idempotent. Child tokens form a tree:
// cancelling a token cancels all its live descendants, never its ancestors;
// a child made from a cancelled token starts cancelled. A child whose last
// copy is destroyed unregisters from its parent, so long-lived parents do not
// collect dead children.
//
// The token itself cancels nothing in flight: work that should stop races
// against `cancelled()`, most simply through `until_cancelled` (race.hpp),
// which cancels the losing operation through Asio's per-operation
// cancellation slot. See README.md for the convention.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::runtime {

namespace detail {
class TokenState;
}

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it already is). The
  // wait itself honours the coroutine's cancellation slot: a cancelled wait
  // throws operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

  // A new token cancelled together with this one (and on its own).
  CancellationToken child_token() const;

  // Test hook: the number of live children registered with this token.
  std::size_t child_count_for_testing() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace tarnwick::runtime
