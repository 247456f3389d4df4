/*
 * Cancels a tree of tokens from any node downwards. Copies of a token share one state, which holds
 * a flag, its waiting coroutines and weak links to its direct children. Cancelling sets the flag
 * and empties both lists under that state's own mutex, then wakes the waiters and descends with
 * the mutex released.
 */
#include "runtime/cancellation_token.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/wait_queue.hpp"

namespace tarnwick::runtime {
namespace detail {

class TokenState {
 public:
  TokenState() = default;
  explicit TokenState(std::shared_ptr<TokenState> parent) : parent_(std::move(parent)) {}
  ~TokenState() {
    if (parent_) {
      std::lock_guard lock(parent_->mutex_);
      // Erases nothing when the parent's cancel has already cleared the map or the child was never
      // registered.
      parent_->children_.erase(this);
    }
  }

  static void cancel(const std::shared_ptr<TokenState>& self) {
    std::vector<WaitQueue::Ticket> waiters;
    std::vector<std::shared_ptr<TokenState>> children;
    {
      std::lock_guard lock(self->mutex_);
      if (self->cancelled_) return;
      self->cancelled_ = true;
      waiters = self->waiting_.pop_all();
      for (auto& [raw, child] : self->children_) {
        // Fails for a child whose destructor is still waiting for this mutex; such a child is
        // skipped.
        if (auto alive = child.lock()) children.push_back(std::move(alive));
      }
      self->children_.clear();
    }
    WaitQueue::wake_all(waiters);
    // A child whose last copy goes with `children` unregisters from a map
    // that is empty by now; the lock above is no longer held.
    for (auto& child : children) cancel(child);
  }

  static std::shared_ptr<TokenState> make_child(const std::shared_ptr<TokenState>& self) {
    // Declared before the lock, so if the insertion throws, the child's destructor can take the
    // parent's mutex without deadlock.
    auto child = std::make_shared<TokenState>(self);
    std::lock_guard lock(self->mutex_);
    if (self->cancelled_) {
      child->cancelled_ = true;  // not shared yet: no lock needed
    } else {
      self->children_.emplace(child.get(), child);
    }
    return child;
  }

  bool is_cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  std::size_t child_count() const {
    std::lock_guard lock(mutex_);
    return children_.size();
  }

  static boost::asio::awaitable<void> wait(std::shared_ptr<TokenState> self) {
    // The flag is tested and the wait begun under one lock, so a cancel cannot slip between them
    // and leave this waiter asleep.
    std::unique_lock lock(self->mutex_);
    if (self->cancelled_) co_return;
    co_await self->waiting_.wait(lock);
  }

 private:
  mutable std::mutex mutex_;
  WaitQueue waiting_{mutex_};
  bool cancelled_ = false;
  // Strong, so a chain stays whole: with root, A and B, dropping every token for A still lets
  // cancelling root reach B.
  const std::shared_ptr<TokenState> parent_;
  std::unordered_map<TokenState*, std::weak_ptr<TokenState>> children_;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

void CancellationToken::cancel() const { detail::TokenState::cancel(state_); }

bool CancellationToken::is_cancelled() const { return state_->is_cancelled(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  return detail::TokenState::wait(state_);
}

CancellationToken CancellationToken::child_token() const {
  return CancellationToken(detail::TokenState::make_child(state_));
}

std::size_t CancellationToken::child_count_for_testing() const {
  return state_->child_count();
}

}  // namespace tarnwick::runtime
