/*
 * Keeps a set of coroutines that can be cancelled together and waited for. launch() records a task
 * before starting it on its own strand, finished() removes it, and the removal that empties the
 * set wakes whoever is queued in wait_empty(). The launched lambdas share ownership of the core,
 * so it can outlive the TaskGroup in front of it. shutdown() closes the group and cancels before
 * it waits, otherwise new tasks could keep the set from emptying.
 */
#include "runtime/task_group.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/executor_context.hpp"
#include "runtime/race.hpp"
#include "runtime/wait_queue.hpp"

namespace asio = boost::asio;

namespace tarnwick::runtime {
namespace detail {

// Rethrows to inspect the type, so `error` must not be null. A system_error with another code,
// such as connection_reset, leaves the try block and counts as panicked too.
CoreError task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      return CoreError::join_error(JoinFailure::cancelled());
    }
  } catch (...) {
  }
  return panicked(std::move(error));
}

class TaskGroupCore : public std::enable_shared_from_this<TaskGroupCore> {
 public:
  // One spawned task. Apart from `strand`, its members are only touched on
  // that strand, which also serialises the cancellation signal with the
  // task's own completions, as Asio requires.
  struct Task {
    explicit Task(asio::any_io_executor strand) : strand(std::move(strand)) {}
    const asio::any_io_executor strand;
    asio::cancellation_signal signal;
    bool started = false;
    bool cancel_requested = false;
    bool done = false;
  };

  TaskGroupCore(asio::any_io_executor executor, Clock::duration stop_timeout, Clock clock)
      : executor_(std::move(executor)), stop_timeout_(stop_timeout), clock_(clock) {}

  void launch(asio::awaitable<void> body) {
    auto task = std::make_shared<Task>(new_strand(executor_));
    {
      std::lock_guard lock(mutex_);
      // A closed group drops `body` unstarted; its join handle then
      // reports a cancelled task.
      if (closed_) return;
      // Recorded before the dispatch, so a cancel_all() or shutdown from another thread already
      // sees a task that has not started.
      tasks_.insert(task);
    }
    asio::dispatch(task->strand, [self = shared_from_this(), task, body = std::move(body)]() mutable {
      // A cancel that slipped in between the insertion and this lambda left only the flag;
      // finished() must still run, or the set would never empty.
      if (task->cancel_requested) {
        self->finished(task);  // `body` is dropped unstarted
        return;
      }
      task->started = true;
      // The completion handler holds `task`, which keeps the signal alive as long as the coroutine
      // uses its slot, and is bound to the strand because finished() writes `done`. The exception
      // is ignored here since run_task has already turned a failure into the reply.
      asio::co_spawn(task->strand, std::move(body),
                     asio::bind_cancellation_slot(
                         task->signal.slot(),
                         asio::bind_executor(task->strand, [self, task](std::exception_ptr) {
                           self->finished(task);
                         })));
    });
  }

  void cancel_all(bool close) {
    std::vector<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard lock(mutex_);
      if (close) closed_ = true;
      // A copy, because finished() may erase from tasks_ meanwhile, and because dispatch can run
      // the lambda inline when the caller is on that strand, which should not happen under mutex_.
      tasks.assign(tasks_.begin(), tasks_.end());
    }
    for (auto& task : tasks) {
      asio::dispatch(task->strand, [task] {
        task->cancel_requested = true;
        // Before the start no coroutine listens on the slot and an emission would be lost, hence
        // the flag above; after the end there is nothing left to cancel.
        if (task->started && !task->done) task->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  // Completes on the caller's executor once every task has ended. The wait
  // runs as a coroutine of its own, with no tie to the caller's cancellation
  // slot, so cancelling the caller neither throws here nor cuts it short.
  static asio::awaitable<void> wait_ended_shielded(std::shared_ptr<TaskGroupCore> self) {
    auto initiate = [](auto handler, std::shared_ptr<TaskGroupCore> self) {
      auto executor = asio::get_associated_executor(handler);
      // The lambda hides the caller's slot from co_spawn; it runs on the
      // caller's executor, where resuming the caller belongs.
      asio::co_spawn(executor, wait_ended(std::move(self)),
                     [handler = std::move(handler)](std::exception_ptr error) mutable {
                       std::move(handler)(error);
                     });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        initiate, asio::use_awaitable, std::move(self));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  static asio::awaitable<void> wait_ended(std::shared_ptr<TaskGroupCore> self) {
    // A true result means the set emptied in time. Otherwise the delay is reported once and the
    // second wait has no limit.
    if (co_await race_timer(self->clock_, self->stop_timeout_, wait_empty(self))) co_return;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(self->stop_timeout_);
    std::fprintf(stderr,
                 "task group: %zu task(s) did not stop within %lld ms of cancellation; still "
                 "waiting for them\n",
                 self->size(), static_cast<long long>(waited.count()));
    co_await wait_empty(self);
  }

  static asio::awaitable<void> wait_empty(std::shared_ptr<TaskGroupCore> self) {
    std::unique_lock lock(self->mutex_);
    while (!self->tasks_.empty()) {
      co_await self->waiting_.wait(lock);
      // wait() comes back with the lock released, so it is taken again before tasks_ is read.
      lock.lock();
    }
  }

  void finished(const std::shared_ptr<Task>& task) {
    task->done = true;
    std::vector<WaitQueue::Ticket> waiters;
    {
      std::lock_guard lock(mutex_);
      tasks_.erase(task);
      // Popped under the same lock as the erase, so a coroutine that saw a non-empty set is
      // already queued and cannot miss this wake-up.
      if (tasks_.empty()) waiters = waiting_.pop_all();
    }
    WaitQueue::wake_all(waiters);
  }

  const asio::any_io_executor executor_;
  const Clock::duration stop_timeout_;
  const Clock clock_;
  mutable std::mutex mutex_;
  // Declared after mutex_, which must outlive the queue bound to it.
  WaitQueue waiting_{mutex_};
  std::unordered_set<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace detail

TaskGroup::TaskGroup(asio::any_io_executor executor, Clock::duration stop_timeout, Clock clock)
    : core_(std::make_shared<detail::TaskGroupCore>(std::move(executor), stop_timeout, clock)) {}

TaskGroup::~TaskGroup() { core_->cancel_all(true); }

void TaskGroup::launch(asio::awaitable<void> task) { core_->launch(std::move(task)); }

void TaskGroup::cancel() { core_->cancel_all(false); }

asio::awaitable<void> TaskGroup::shutdown() {
  // The coroutine frame holds its own reference, so the wait does not depend on the TaskGroup once
  // it is suspended. Closing and cancelling also happen only when the returned awaitable is
  // awaited, not when shutdown() is called.
  auto core = core_;
  core->cancel_all(true);
  co_await detail::TaskGroupCore::wait_ended_shielded(std::move(core));
}

std::size_t TaskGroup::size() const { return core_->size(); }

}  // namespace tarnwick::runtime
