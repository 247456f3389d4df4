/*
 * Locking takes the semaphore's single permit and wraps it in a Guard.
 */
#include "runtime/mutex.hpp"

namespace tarnwick::runtime {

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  co_return Guard(co_await semaphore_.acquire(1));
}

}  // namespace tarnwick::runtime
