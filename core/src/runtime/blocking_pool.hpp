// BlockingPool and spawn_blocking: where blocking work (files, SQLite,
// directory walks, DNS) runs, so that no runtime thread waits on it.
//
// Each Runtime owns one pool (`Runtime::blocking_pool()`); there is no
// process-wide one. `co_await spawn_blocking(f)` runs `f` on the pool of the
// runtime that runs the calling coroutine; `spawn_blocking(pool, f)` on a
// pool the caller was given (take it from the runtime or executor you were
// given: `blocking_pool_of(executor)`). The runtime shuts its own pool down
// before it stops its io_context, so no job of it outlives the runtime. A
// pool made on its own must be shut down (or destroyed) before the runtime
// of any coroutine awaiting one of its jobs is destroyed: a job finishing
// later would post into a destroyed io_context.
//
// The pool starts a thread only when a job arrives and no idle thread is
// free, up to `max_threads` (512 by default); further jobs queue in arrival
// order. A thread idle for `idle_timeout` exits.
//
// A job owns everything it uses: `f` is moved into the job, so capture
// copies, never references to a coroutine's locals. It never touches the
// awaiting coroutine; its result travels through a one-shot channel and is
// posted to the awaiting coroutine's executor.
//
// Outcomes of `co_await spawn_blocking(f)`:
// - f's value, as Result<R>; when f itself returns Result<U>, that result
//   is passed through unchanged (no Result<Result<U>>);
// - f threw: CoreError::join_error(JoinFailure::panicked(what));
// - the job was dropped before it started (the pool shut down):
//   CoreError::join_error(JoinFailure::cancelled()).
// Cancelling the awaiting coroutine (its cancellation slot) throws
// operation_aborted at once. A job that has not started is then skipped; one
// that has started runs to its end and its result is dropped.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "errors/core_error.hpp"
#include "runtime/executor_context.hpp"
#include "runtime/oneshot.hpp"

namespace tarnwick::runtime {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{10'000};
  };

  // A job the pool runs once on one of its threads, or destroys unrun when
  // it shuts down first.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Shuts down (see `shutdown`).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. After shutdown the job is destroyed unrun.
  void submit(std::unique_ptr<Job> job);

  // Destroys the queued jobs unrun, lets running jobs finish and joins every
  // thread. Blocks until then. Later submissions are destroyed unrun.
  void shutdown();

  // Observation, for tests and diagnostics.
  std::size_t threads_alive() const;
  std::size_t peak_threads() const;
  std::size_t threads_started() const;
  std::size_t idle_threads() const;
  std::size_t queued() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void join_finished();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // exited threads, joined later
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t wakeups_ = 0;  // notifications reserved for idle threads
  std::size_t peak_ = 0;
  std::size_t started_ = 0;
  bool stopping_ = false;
};

namespace detail {

template <typename R>
struct BlockingOutcome {
  using type = Result<R>;
};
template <typename U>
struct BlockingOutcome<Result<U>> {
  using type = Result<U>;
};

// What a job or task that threw completes with: JoinFailure::panicked(what).
CoreError panicked(std::exception_ptr error);

template <typename F, typename Out>
class BlockingJob final : public BlockingPool::Job {
 public:
  BlockingJob(F f, OneshotSender<Out> reply) : f_(std::move(f)), reply_(std::move(reply)) {}

  void run() noexcept override {
    if (reply_.is_closed()) return;  // nobody waits any more: skip the work
    std::move(reply_).send(call());
  }

 private:
  Out call() noexcept {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        std::invoke(f_);
        return Out{};
      } else {
        return Out(std::invoke(f_));
      }
    } catch (...) {
      return std::unexpected(panicked(std::current_exception()));
    }
  }

  F f_;
  OneshotSender<Out> reply_;
};

}  // namespace detail

template <typename F>
using BlockingResult = typename detail::BlockingOutcome<std::invoke_result_t<F&>>::type;

// The pool of the Runtime whose io_context runs `executor` (a Runtime's
// executor or a strand of it). Throws std::logic_error for an executor of
// any other io_context.
BlockingPool& blocking_pool_of(const boost::asio::any_io_executor& executor);

// Runs `f` on `pool` and completes with its outcome (see the top of this
// file). `f` is moved into the job; `pool` must outlive the job.
template <typename F>
boost::asio::awaitable<BlockingResult<F>> spawn_blocking(BlockingPool& pool, F f) {
  using Out = BlockingResult<F>;
  auto channel = oneshot<Out>();
  pool.submit(std::make_unique<detail::BlockingJob<F, Out>>(std::move(f), std::move(channel.first)));
  auto outcome = co_await channel.second.recv();
  if (!outcome) co_return std::unexpected(CoreError::join_error(JoinFailure::cancelled()));
  co_return std::move(*outcome);
}

// The same on the blocking pool of the calling coroutine's runtime. Throws
// std::logic_error when the coroutine runs on no Runtime.
template <typename F>
boost::asio::awaitable<BlockingResult<F>> spawn_blocking(F f) {
  auto& pool = blocking_pool_of(co_await boost::asio::this_coro::executor);
  co_return co_await spawn_blocking(pool, std::move(f));
}

}  // namespace tarnwick::runtime
