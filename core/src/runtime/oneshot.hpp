// One-shot channel: one value, sent at most once, from one producer to one
// consumer (a reply slot, a permission answer).
//
// `oneshot<T>()` gives a move-only OneshotSender and OneshotReceiver.
// Destroying the sender without sending lets the receiver see SenderDropped;
// destroying the receiver makes `send` return false (the value is dropped).
//
// Cancellation: `recv` is cancellation-safe: a cancelled `recv` throws
// operation_aborted and leaves the value in place for a later `recv`.
//
// Thread safety: the two ends may be used on different threads and
// executors. Each end is used by one thread or coroutine at a time. A
// coroutine in `recv` must keep the receiver alive.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace tarnwick::runtime {

// The result of a OneshotReceiver whose sender went away without sending
// (or whose value was already received).
struct SenderDropped {
  friend bool operator==(SenderDropped, SenderDropped) = default;
};

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

namespace detail {

template <typename T>
struct OneshotState {
  // Returns whether the receiver was still there to take `value`.
  bool close_sender(std::optional<T> value) {
    std::vector<WaitQueue::Ticket> receivers;
    bool delivered;
    {
      std::lock_guard lock(mutex);
      sender_alive = false;
      delivered = receiver_alive;
      if (value && receiver_alive) this->value.emplace(std::move(*value));
      receivers = waiting.pop_all();
    }
    WaitQueue::wake_all(receivers);
    return delivered;
  }

  std::mutex mutex;
  WaitQueue waiting{mutex};
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() {
    if (state_) state_->close_sender(std::nullopt);
  }

  // Sends the value and gives up the sender. False when the receiver is gone
  // (the value is dropped).
  bool send(T value) && {
    auto state = std::move(state_);
    return state->close_sender(std::optional<T>(std::move(value)));
  }
  // True once the receiver is gone: the value would be dropped.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> doomed;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    if (state_->value) {
      doomed.emplace(std::move(*state_->value));
      state_->value.reset();
    }
  }

  // The value, or SenderDropped when the sender is gone without sending.
  boost::asio::awaitable<std::expected<T, SenderDropped>> recv() {
    auto& state = *state_;
    while (true) {
      co_await detail::throw_if_cancelled();
      std::unique_lock lock(state.mutex);
      if (state.value) {
        std::expected<T, SenderDropped> result(std::move(*state.value));
        state.value.reset();
        co_return result;
      }
      if (!state.sender_alive) co_return std::unexpected(SenderDropped{});
      co_await state.waiting.wait(lock);
    }
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tarnwick::runtime
