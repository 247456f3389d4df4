// Semaphore: a fair (FIFO) counting semaphore for coroutines. Internal to the
// runtime: the mutex, the reader-writer lock and the bounded channel are
// built on it, and nothing else needs one.
//
// Thread safety: every member may be called from any thread. The semaphore
// must outlive every Permit and every coroutine waiting in `acquire`.
#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace tarnwick::runtime::detail {

class Semaphore final : private WaitQueue {
 public:
  // Holds some permits and gives them back when destroyed. An empty Permit
  // (false) holds nothing: the semaphore was closed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { reset(); }

    explicit operator bool() const { return semaphore_ != nullptr; }
    void reset();
    // Keeps the permits taken without giving them back; whoever later frees
    // the resource calls Semaphore::release.
    void forget() { semaphore_ = nullptr; }

   private:
    friend class Semaphore;
    Permit(Semaphore* semaphore, std::size_t count) : semaphore_(semaphore), count_(count) {}
    Semaphore* semaphore_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);

  // Waits until `count` permits (1 <= count <= the initial number) can be
  // taken in arrival order: a waiter never overtakes an earlier one, even
  // one that asks for more. Completes with an empty Permit once the semaphore
  // is closed. Cancellation (through the coroutine's slot) removes the waiter
  // and throws operation_aborted; permits granted to a waiter whose coroutine
  // is then destroyed, or whose Permit is discarded, go to the next waiter.
  boost::asio::awaitable<Permit> acquire(std::size_t count);

  // Takes `count` permits at once when they are free and nobody waits; an
  // empty Permit otherwise (also once closed). Never waits.
  Permit try_acquire(std::size_t count);

  // Gives back permits that a forgotten Permit held.
  void release(std::size_t count);

  // Wakes every waiter with an empty Permit; later acquires get one at once.
  void close();

 private:
  void after_cancel() override { release(0); }
  void reclaim(std::size_t granted) override { release(granted); }

  std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
};

}  // namespace tarnwick::runtime::detail
