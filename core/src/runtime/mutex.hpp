// Mutex: an asynchronous mutual-exclusion lock for coroutines.
//
// Fair: waiters get the lock in the order they asked for it. The lock is held
// by a Guard; destroying the guard (or `unlock()`) hands it to the next
// waiter. Guards are not tied to a thread or an executor, so a guard may be
// released on another thread than the one that took it.
//
// Cancellation: `lock()` honours the coroutine's cancellation slot. A waiter
// cancelled while queued leaves the queue (the co_await throws
// operation_aborted). If the lock was granted just as the waiter was
// cancelled, the waiter still receives the Guard; when the caller discards it
// (as a lost race does) or the coroutine is destroyed first, the lock passes
// to the next waiter. The lock is never lost.
//
// Thread safety: all members may be used from any thread. The Mutex must
// outlive its guards and every coroutine waiting in `lock()`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/semaphore.hpp"

namespace tarnwick::runtime {

class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return static_cast<bool>(permit_); }
    void unlock() { permit_.reset(); }

   private:
    friend class Mutex;
    explicit Guard(detail::Semaphore::Permit permit) : permit_(std::move(permit)) {}
    detail::Semaphore::Permit permit_;
  };

  Mutex() : semaphore_(1) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it, else an empty Guard
  // (`owns_lock()` false). Never waits.
  Guard try_lock() { return Guard(semaphore_.try_acquire(1)); }

 private:
  detail::Semaphore semaphore_;
};

}  // namespace tarnwick::runtime
