// TaskGroup, JoinHandle and task_scope: spawned tasks and who owns them.
//
// Every spawned coroutine belongs to a TaskGroup; there are no detached
// tasks. Each task runs on a strand of its own, made on the io_context of
// the group's executor.
//
// `task_scope(body)` is how a coroutine owns child tasks. It calls `body`
// with a new group; once `body` has ended, by value, exception or
// cancellation, it cancels the tasks still running and waits until every one
// has ended, and only then returns body's value or rethrows what body threw
// (operation_aborted when the caller was cancelled). That wait is shielded:
// it also happens, and is not cut short, when the caller is cancelled. So a
// task may use anything the caller keeps alive across the scope. Join the
// handles whose results `body` needs before it returns; the tasks left then
// are cancelled, not awaited for their values.
//
//   auto answer = co_await task_scope([&](TaskGroup& tasks) -> awaitable<int> {
//     auto a = tasks.spawn(fetch(x));
//     auto b = tasks.spawn(fetch(y));
//     co_return *co_await a.join() + *co_await b.join();
//   });
//
// A TaskGroup on its own is for an object whose tasks outlive one call.
// Stopping it, `co_await shutdown()`: closes the group (a later spawn never
// starts: its handle reports a cancelled task), cancels every task through
// its cancellation slot (terminal cancellation) and waits until all have
// ended; the caller's own cancellation arriving meanwhile does not cut that
// wait short. A coroutine already cancelled cannot start it (every co_await
// of a cancelled coroutine throws); that is what task_scope is for. A task
// still running after the group's stop timeout is a bug (a wait that ignores
// cancellation): it is reported on standard error and the wait goes on, since
// returning would leave it running on what its owner is about to free.
//
// Destroying a group never blocks. It closes the group and cancels the tasks
// left, which then end on their own strands; nobody waits for them. That is
// the path of an abandoned owner (a runtime being destroyed destroys parked
// coroutines, and the groups in their frames, with their tasks). An owner
// whose tasks use its members must therefore `co_await shutdown()` first
// (from `main` or a test: `runtime.block_on(group.shutdown())`).
//
// JoinHandle<T>::join() completes with the task's value, or a JoinError by
// the exception the task ended with: operation_aborted (how every cancelled
// wait ends) gives JoinFailure::cancelled(), as does a task that never
// started; anything else is a bug and gives JoinFailure::panicked(what).
// Dropping a handle detaches nothing: the task still belongs to its group.
//
// Thread safety: all members may be called from any thread, except that a
// JoinHandle is awaited by one coroutine at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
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

// The JoinError of a task that ended with `error`: cancelled for
// operation_aborted, panicked for anything else.
CoreError task_failure(std::exception_ptr error);

template <typename T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task,
                                      OneshotSender<Result<T>> reply) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      std::move(reply).send(Result<void>{});
    } else {
      std::move(reply).send(Result<T>(co_await std::move(task)));
    }
  } catch (...) {
    std::move(reply).send(std::unexpected(task_failure(std::current_exception())));
  }
}

}  // namespace detail

class TaskGroup {
 public:
  // Tasks run on new strands of the io_context behind `executor` (a
  // Runtime's executor, or the calling coroutine's). The group must be
  // destroyed before that runtime. `clock` scales `stop_timeout`, which only
  // decides when a task that ignores cancellation is reported.
  explicit TaskGroup(boost::asio::any_io_executor executor,
                     Clock::duration stop_timeout = std::chrono::seconds(5), Clock clock = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a new strand. The awaitable must own what it uses
  // (parameters by value) or use only what the group's owner keeps alive
  // until the group is shut down.
  template <typename T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    auto channel = oneshot<Result<T>>();
    launch(detail::run_task(std::move(task), std::move(channel.first)));
    return JoinHandle<T>(std::move(channel.second));
  }

  // Cancels the running tasks; the group stays open.
  void cancel();

  // Closes the group, cancels its tasks and completes once every task has
  // ended (see the top of this file).
  boost::asio::awaitable<void> shutdown();

  // Tasks that have not ended yet.
  std::size_t size() const;

 private:
  void launch(boost::asio::awaitable<void> task);
  std::shared_ptr<detail::TaskGroupCore> core_;
};

// Runs `body(group)` and then stops the group, shielded (see the top of this
// file). `body` is a callable taking TaskGroup& and returning awaitable<T>;
// it is kept alive until the scope ends. Completes with body's value or
// rethrows its exception once every task of the group has ended.
template <typename F>
auto task_scope(F body)
    -> boost::asio::awaitable<typename std::invoke_result_t<F&, TaskGroup&>::value_type> {
  using T = typename std::invoke_result_t<F&, TaskGroup&>::value_type;
  namespace this_coro = boost::asio::this_coro;
  TaskGroup group(co_await this_coro::executor);
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await body(group);
    } else {
      value.emplace(co_await body(group));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // After a cancellation every co_await would throw at once; the wait for
  // the tasks must not, so throwing is off until they have ended.
  const bool throwing = co_await this_coro::throw_if_cancelled();
  co_await this_coro::throw_if_cancelled(false);
  std::exception_ptr stop_failure;
  try {
    co_await group.shutdown();
  } catch (...) {
    stop_failure = std::current_exception();
  }
  co_await this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
  if (stop_failure) std::rethrow_exception(stop_failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace tarnwick::runtime
