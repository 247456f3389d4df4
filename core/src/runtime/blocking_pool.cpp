#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace tarnwick::runtime {

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<Job> job) {
  join_finished();
  std::lock_guard lock(mutex_);
  if (stopping_) return;  // `job` is destroyed unrun, after the lock is released
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    // Reserve one idle thread for this job, so that two quick submissions do
    // not both count on the same idle thread.
    --idle_;
    ++wakeups_;
    wake_.notify_one();
    return;
  }
  if (alive_ < options_.max_threads) {
    ++alive_;
    ++started_;
    peak_ = std::max(peak_, alive_);
    auto self = threads_.emplace(threads_.end());
    // The new thread blocks on `mutex_` until `*self` is assigned.
    *self = std::thread([this, self] { work(self); });
  }
}

void BlockingPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->run();
      job.reset();  // may wake a coroutine: not under our lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    wake_.wait_for(lock, options_.idle_timeout, [this] { return wakeups_ > 0 || stopping_; });
    if (wakeups_ > 0) {
      --wakeups_;  // the submitter took us off `idle_` already
      continue;
    }
    --idle_;
    if (stopping_ || queue_.empty()) break;  // idle for too long, or shutting down
  }
  --alive_;
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  wake_.notify_all();  // `shutdown` waits for `alive_` to reach zero
}

void BlockingPool::join_finished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  for (auto& thread : finished) thread.join();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  // Destroyed unrun, outside the lock: their awaiters see a cancelled job.
  dropped.clear();
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return alive_ == 0; });
  }
  join_finished();
}

std::size_t BlockingPool::threads_alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t BlockingPool::threads_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

BlockingPool& blocking_pool_of(const boost::asio::any_io_executor& executor) {
  if (auto* pool = detail::runtime_pool(executor)) return *pool;
  throw std::logic_error("no blocking pool: the executor belongs to no Runtime");
}

namespace detail {

CoreError panicked(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return CoreError::join_error(JoinFailure::panicked(e.what()));
  } catch (...) {
    return CoreError::join_error(JoinFailure::panicked("unknown exception"));
  }
}

}  // namespace detail
}  // namespace tarnwick::runtime
