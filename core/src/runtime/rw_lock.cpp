/*
 * Readers and writers draw on one semaphore; a write asks for its entire supply, so it waits until
 * no guard is left.
 */
#include "runtime/rw_lock.hpp"

namespace tarnwick::runtime {

boost::asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  co_return ReadGuard(co_await semaphore_.acquire(1));
}

boost::asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  co_return WriteGuard(co_await semaphore_.acquire(kMaxReaders));
}

}  // namespace tarnwick::runtime
