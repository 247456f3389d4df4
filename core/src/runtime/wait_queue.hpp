// WaitQueue: the one suspension mechanism behind every waiting primitive of
// the runtime (channels, one-shot channels, locks, cancellation tokens, task
// groups). Internal to the runtime; other subsystems use those primitives.
//
// A primitive keeps its state under its own std::mutex and owns a WaitQueue
// bound to that mutex. A coroutine that must wait checks the state under the
// lock, then calls `co_await queue.wait(lock)`: the waiter is linked and the
// lock released only once the coroutine is suspended, so no wake-up can slip
// between the check and the suspension. Whoever changes the state pops
// waiters under the lock and wakes them after releasing it.
//
// Cancellation: a waiter honours its coroutine's cancellation slot (terminal,
// partial and total alike, since leaving a queue has no side effect). If the
// slot fires while the waiter is still queued, it leaves the queue and the
// wait throws boost::system::system_error(operation_aborted). If it was woken
// already, the wake-up stands; a primitive whose wake-up carries a value must
// re-check cancellation after waking (see README.md).
//
// A wake-up is posted to the waiting coroutine's executor, never run inline,
// so a waker never runs foreign code under its own lock. If that posted
// wake-up is destroyed unrun (the coroutine was abandoned), a grant it carried
// is handed back through `reclaim`, so permits are passed on, never lost.
//
// When the io_context that runs a waiting coroutine is destroyed, the waiter's
// coroutine is destroyed with it (like a pending Asio operation), and the
// waiter stays in its queue, dead: waking it returns false. A queue destroyed
// while coroutines wait in it (its primitive went away under them, which the
// primitives' contracts forbid) destroys those coroutines; each waiter
// leaves its io_context's books as it goes, so nothing is left dangling.
//
// Debug builds check that a coroutine on a Runtime waits on a strand of its
// own (executor_context.hpp).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::runtime::detail {

class Waiter;  // defined in wait_queue.cpp

class WaitQueue {
 public:
  using Ticket = std::shared_ptr<Waiter>;

  // `owner_mutex` guards the owner's state and this queue; it must outlive
  // the queue. Every coroutine waiting here must keep the owner alive.
  explicit WaitQueue(std::mutex& owner_mutex) : mutex_(owner_mutex) {}
  virtual ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // The following run with the owner mutex held.

  // Suspends the calling coroutine until woken; `lock` (holding the owner
  // mutex) is released once the coroutine is suspended. Resumes on the
  // coroutine's own executor with the amount granted by the waker (0 for a
  // plain wake-up). `wanted` is what a semaphore waiter asks for.
  boost::asio::awaitable<std::size_t> wait(std::unique_lock<std::mutex>& lock,
                                           std::size_t wanted = 0);
  bool empty() const { return waiters_.empty(); }
  std::size_t front_wanted() const;
  Ticket pop();
  std::vector<Ticket> pop_all();

  // The following run without the owner mutex.

  // Posts the wake-up (with `granted`) to the waiter's executor. Returns false
  // when the waiter's coroutine is already gone, in which case nothing was
  // granted.
  static bool wake(const Ticket& waiter, std::size_t granted = 0);
  static void wake_all(const std::vector<Ticket>& waiters);

 protected:
  // Called without the owner mutex after a cancelled waiter left the queue;
  // an owner whose front waiter may now proceed (a semaphore) acts here.
  virtual void after_cancel() {}
  // A waiter granted `granted` was destroyed before its coroutine resumed.
  virtual void reclaim(std::size_t granted) { (void)granted; }

 private:
  friend class Waiter;
  void cancel(const Ticket& waiter);

  std::mutex& mutex_;
  std::list<Ticket> waiters_;
};

// Throws boost::system::system_error(operation_aborted) when the calling
// coroutine has been cancelled. A primitive whose wake-up is followed by
// taking a value calls it after waking, so that a coroutine that has lost a
// race (and will be discarded) never takes the value with it.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace tarnwick::runtime::detail
