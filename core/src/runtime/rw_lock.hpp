// RwLock: an asynchronous reader-writer lock for coroutines.
//
// Fair (FIFO): any number of readers share the lock, a writer holds it alone,
// and requests are served in arrival order, so a waiting writer blocks every
// reader that arrives after it (writers never starve). Guards release on
// destruction or `unlock()` and may be released on any thread.
//
// Cancellation: as for Mutex. A queued reader or writer that is cancelled
// leaves the queue (which may let the readers behind a cancelled writer in);
// a grant that races with cancellation is passed on, never lost.
//
// Thread safety: all members may be used from any thread. The RwLock must
// outlive its guards and every coroutine waiting in `read()` or `write()`.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "runtime/semaphore.hpp"

namespace tarnwick::runtime {

class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    bool owns_lock() const { return static_cast<bool>(permit_); }
    void unlock() { permit_.reset(); }

   private:
    friend class RwLock;
    explicit ReadGuard(detail::Semaphore::Permit permit) : permit_(std::move(permit)) {}
    detail::Semaphore::Permit permit_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    bool owns_lock() const { return static_cast<bool>(permit_); }
    void unlock() { permit_.reset(); }

   private:
    friend class RwLock;
    explicit WriteGuard(detail::Semaphore::Permit permit) : permit_(std::move(permit)) {}
    detail::Semaphore::Permit permit_;
  };

  RwLock() : semaphore_(kMaxReaders) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  // A reader takes one permit and a writer all of them.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
  detail::Semaphore semaphore_;
};

}  // namespace tarnwick::runtime
