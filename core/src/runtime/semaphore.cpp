/*
 * Counts free permits in available_ and hands them out in arrival order through the wait queue it
 * derives from. acquire() takes permits at once when nobody is queued and otherwise suspends;
 * release() deducts them on behalf of queued waiters. The count changes under mutex_, and wake-ups
 * follow once it is released.
 */
#include "runtime/semaphore.hpp"

#include <cassert>
#include <utility>
#include <vector>

namespace tarnwick::runtime::detail {

Semaphore::Permit::Permit(Permit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)), count_(other.count_) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    count_ = other.count_;
  }
  return *this;
}

void Semaphore::Permit::reset() {
  // Clearing the pointer first makes a second call a no-op, so unlocking early and then destroying
  // gives back once.
  if (auto* semaphore = std::exchange(semaphore_, nullptr)) semaphore->release(count_);
}

Semaphore::Semaphore(std::size_t permits) : WaitQueue(mutex_), available_(permits) {}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t count) {
  assert(count > 0);
  std::unique_lock lock(mutex_);
  if (closed_) co_return Permit();
  if (empty() && available_ >= count) {
    available_ -= count;
    co_return Permit(this, count);
  }
  // release() has already deducted the grant from available_, so nothing is subtracted here; 0
  // means close() woke this waiter.
  const std::size_t granted = co_await wait(lock, count);
  co_return granted != 0 ? Permit(this, granted) : Permit();
}

Semaphore::Permit Semaphore::try_acquire(std::size_t count) {
  assert(count > 0);
  std::lock_guard lock(mutex_);
  if (closed_ || !empty() || available_ < count) return Permit();
  available_ -= count;
  return Permit(this, count);
}

void Semaphore::release(std::size_t count) {
  // A grant to a waiter whose coroutine is already gone comes back here and
  // goes round again, so that it reaches a live waiter or the pool.
  while (true) {
    std::vector<std::pair<Ticket, std::size_t>> grants;
    {
      std::lock_guard lock(mutex_);
      available_ += count;
      count = 0;
      // Stops at the first waiter that cannot be served: with 2 free and a front asking for 3, a
      // later request for 1 stays queued.
      while (!closed_ && !empty() && front_wanted() <= available_) {
        const std::size_t wanted = front_wanted();
        available_ -= wanted;
        grants.emplace_back(pop(), wanted);
      }
    }
    for (auto& [waiter, wanted] : grants) {
      if (!wake(waiter, wanted)) count += wanted;
    }
    if (count == 0) return;
  }
}

void Semaphore::close() {
  std::vector<Ticket> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters = pop_all();
  }
  wake_all(waiters);
}

}  // namespace tarnwick::runtime::detail
