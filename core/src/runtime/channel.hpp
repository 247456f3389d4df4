// Multi-producer, single-consumer channels for coroutines.
//
// `unbounded_channel<T>()` gives a copyable Sender whose `send` never waits;
// `bounded_channel<T>(n)` gives a BoundedSender whose `send` waits while n
// values are queued (back-pressure). Both give a Receiver.
//
// Lifetime: every sender copy counts. When the last one is destroyed the
// channel is closed: the receiver drains what is queued, then `recv` yields
// std::nullopt. When the receiver is destroyed, the queued values are
// destroyed at once and every later `send` returns false (the value is
// dropped); senders waiting for space are woken and return false.
//
// Order: values from one sender arrive in the order sent. Sends racing on
// different threads arrive in some interleaving.
//
// Cancellation: `recv` is cancellation-safe: if its coroutine is cancelled
// (through its cancellation slot, e.g. the losing side of a race) it throws
// operation_aborted and the value it would have taken stays first in the
// queue for the next `recv`. A cancelled bounded `send` enqueues nothing.
//
// Thread safety: senders and the receiver may live on different threads and
// executors; one Sender object may be used from several threads at once (it
// is const). The Receiver is used by one coroutine at a time: at most one
// `recv` in flight. A coroutine in `recv` or `send` must keep that object alive.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/semaphore.hpp"
#include "runtime/wait_queue.hpp"

namespace tarnwick::runtime {

template <typename T>
class Sender;
template <typename T>
class BoundedSender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) {
    if (capacity != 0) space = std::make_unique<Semaphore>(capacity);
  }

  // Queues `value` and wakes the receiver; false when the receiver is gone.
  bool push(T&& value) {
    WaitQueue::Ticket receiver;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return false;
      queue.push_back(std::move(value));
      receiver = waiting.pop();
    }
    if (receiver) WaitQueue::wake(receiver);
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    WaitQueue::Ticket receiver;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) receiver = waiting.pop();
    }
    if (receiver) WaitQueue::wake(receiver);
  }

  void drop_receiver() {
    std::deque<T> doomed;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      doomed.swap(queue);
    }
    if (space) space->close();
    // `doomed` is destroyed here, outside the lock.
  }

  bool closed() const {
    std::lock_guard lock(mutex);
    return !receiver_alive;
  }

  mutable std::mutex mutex;
  WaitQueue waiting{mutex};  // the receiver, while its queue is empty
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::unique_ptr<Semaphore> space;  // bounded channels only
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value` without waiting. Returns false (dropping the value) when
  // the receiver is gone.
  bool send(T value) const { return state_->push(std::move(value)); }
  bool is_closed() const { return state_->closed(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() {
    if (state_) state_->drop_sender();
  }

  // Waits for space (in arrival order among waiting senders), then queues
  // `value`. Completes with false (dropping the value) when the receiver is
  // gone. A cancelled send throws operation_aborted and queues nothing.
  boost::asio::awaitable<bool> send(T value) const {
    auto state = state_;
    auto permit = co_await state->space->acquire(1);
    if (!permit) co_return false;
    if (!state->push(std::move(value))) co_return false;
    permit.forget();  // the receiver gives the slot back when it takes the value
    co_return true;
  }
  bool is_closed() const { return state_->closed(); }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next value, or std::nullopt once every sender is gone and the queue
  // is drained. Cancellation-safe (see the top of this file).
  boost::asio::awaitable<std::optional<T>> recv() {
    auto& state = *state_;
    while (true) {
      co_await detail::throw_if_cancelled();
      std::unique_lock lock(state.mutex);
      if (!state.queue.empty()) {
        std::optional<T> value(std::move(state.queue.front()));
        state.queue.pop_front();
        lock.unlock();
        if (state.space) state.space->release(1);
        co_return value;
      }
      if (state.senders == 0) co_return std::nullopt;
      co_await state.waiting.wait(lock);
    }
  }

  // The next value if one is queued now, else std::nullopt; never waits.
  std::optional<T> try_recv() {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state.queue.front()));
    state.queue.pop_front();
    lock.unlock();
    if (state.space) state.space->release(1);
    return value;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

// `capacity` must be at least 1.
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwick::runtime
