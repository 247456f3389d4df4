// TaskGroup and JoinHandle: spawned tasks and who owns them.
//
// Every spawned coroutine belongs to a TaskGroup; there are no detached
// tasks. Each task runs on a strand of its own, made on the group's
// executor. Whoever owns the group owns its tasks: a task may use what the
// owner keeps alive until the group is shut down.
//
// Stopping, in two phases: `shutdown()` (or the destructor) closes the group
// (a later spawn never starts: its handle reports a cancelled task), cancels
// every task through its cancellation slot (terminal cancellation), and
// waits up to the group's stop timeout for them to end. A task that does not
// end in time is a bug (a wait that ignores cancellation): it is left
// running, with the group's bookkeeping kept alive for it; `shutdown()`
// returns false and the destructor reports it on standard error. Prefer
// `co_await shutdown()` inside coroutines; the destructor blocks its thread
// for up to the timeout, which a runtime thread should not do while the group
// still has tasks.
//
// JoinHandle<T>::join() completes with the task's value, or a JoinError:
// JoinFailure::panicked(what) when the task threw, JoinFailure::cancelled()
// when it ended because it was cancelled (or never started). Dropping a
// handle detaches nothing: the task still belongs to its group.
//
// Thread safety: all members may be called from any thread, except that a
// JoinHandle is awaited by one coroutine at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "errors/core_error.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace tarnwick::runtime {

template <typename T>
class JoinHandle {
 public:
  // Awaited once; the handle must outlive the wait.
  boost::asio::awaitable<Result<T>> join() {
    auto outcome = co_await reply_.recv();
    if (!outcome) co_return std::unexpected(CoreError::join_error(JoinFailure::cancelled()));
    co_return std::move(*outcome);
  }

 private:
  friend class TaskGroup;
  explicit JoinHandle(OneshotReceiver<Result<T>> reply) : reply_(std::move(reply)) {}
  OneshotReceiver<Result<T>> reply_;
};

namespace detail {

class TaskGroupCore;

// The JoinError for a task that ended with `error`.
CoreError task_failure(std::exception_ptr error, bool cancelled);

template <typename T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task,
                                      OneshotSender<Result<T>> reply) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      std::move(reply).send(Result<void>{});
    } else {
      std::move(reply).send(Result<T>(co_await std::move(task)));
    }
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  // Reading the state is no wait: it works in a cancelled coroutine too.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != boost::asio::cancellation_type::none;
  std::move(reply).send(std::unexpected(task_failure(error, cancelled)));
}

}  // namespace detail

class TaskGroup {
 public:
  // Tasks run on strands of `executor` (give it Runtime::executor()); the
  // group must be destroyed before that executor's runtime. `clock` scales
  // `stop_timeout`.
  explicit TaskGroup(boost::asio::any_io_executor executor,
                     Clock::duration stop_timeout = std::chrono::seconds(5), Clock clock = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a new strand. The awaitable must own what it uses
  // (parameters by value) or use only what the group's owner keeps alive.
  template <typename T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    auto channel = oneshot<Result<T>>();
    launch(detail::run_task(std::move(task), std::move(channel.first)));
    return JoinHandle<T>(std::move(channel.second));
  }

  // Cancels the running tasks; the group stays open.
  void cancel();

  // Closes the group, cancels its tasks and waits for them up to the stop
  // timeout. True when every task has ended.
  boost::asio::awaitable<bool> shutdown();

  // Tasks that have not ended yet.
  std::size_t size() const;

 private:
  void launch(boost::asio::awaitable<void> task);
  std::shared_ptr<detail::TaskGroupCore> core_;
};

}  // namespace tarnwick::runtime
