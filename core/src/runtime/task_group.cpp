#include "runtime/task_group.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/race.hpp"
#include "runtime/wait_queue.hpp"

namespace asio = boost::asio;

namespace tarnwick::runtime {
namespace detail {

CoreError task_failure(std::exception_ptr error, bool cancelled) {
  return cancelled ? CoreError::join_error(JoinFailure::cancelled()) : panicked(std::move(error));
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
    auto task = std::make_shared<Task>(make_task_strand());
    {
      std::lock_guard lock(mutex_);
      // A closed group drops `body` unstarted; its join handle then
      // reports a cancelled task.
      if (closed_) return;
      tasks_.insert(task);
    }
    asio::dispatch(task->strand, [self = shared_from_this(), task, body = std::move(body)]() mutable {
      if (task->cancel_requested) {
        self->finished(task);  // `body` is dropped unstarted
        return;
      }
      task->started = true;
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
      tasks.assign(tasks_.begin(), tasks_.end());
    }
    for (auto& task : tasks) {
      asio::dispatch(task->strand, [task] {
        task->cancel_requested = true;
        if (task->started && !task->done) task->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  static asio::awaitable<void> wait_empty(std::shared_ptr<TaskGroupCore> self) {
    std::unique_lock lock(self->mutex_);
    while (!self->tasks_.empty()) {
      co_await self->waiting_.wait(lock);
      lock.lock();
    }
  }

  bool wait_empty_for(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [this] { return tasks_.empty(); });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

  Clock::duration stop_timeout() const { return stop_timeout_; }
  const Clock& clock() const { return clock_; }

 private:
  asio::any_io_executor make_task_strand() const {
    // A strand of the io_context's own executor fits inside any_io_executor;
    // a strand of the type-erased one would be shared through a reference
    // count whose fences ThreadSanitizer cannot follow.
    if (auto* io = executor_.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(executor_);
  }

  void finished(const std::shared_ptr<Task>& task) {
    task->done = true;
    std::vector<WaitQueue::Ticket> waiters;
    {
      std::lock_guard lock(mutex_);
      tasks_.erase(task);
      if (tasks_.empty()) {
        waiters = waiting_.pop_all();
        emptied_.notify_all();
      }
    }
    WaitQueue::wake_all(waiters);
  }

  const asio::any_io_executor executor_;
  const Clock::duration stop_timeout_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  WaitQueue waiting_{mutex_};
  std::unordered_set<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace detail

TaskGroup::TaskGroup(asio::any_io_executor executor, Clock::duration stop_timeout, Clock clock)
    : core_(std::make_shared<detail::TaskGroupCore>(std::move(executor), stop_timeout, clock)) {}

TaskGroup::~TaskGroup() {
  core_->cancel_all(true);
  if (!core_->wait_empty_for(core_->clock().real(core_->stop_timeout()))) {
    std::fprintf(stderr, "task group: %zu task(s) did not stop after cancellation\n", core_->size());
  }
}

void TaskGroup::launch(asio::awaitable<void> task) { core_->launch(std::move(task)); }

void TaskGroup::cancel() { core_->cancel_all(false); }

asio::awaitable<bool> TaskGroup::shutdown() {
  auto core = core_;
  core->cancel_all(true);
  co_return co_await detail::race_timer(core->clock(), core->stop_timeout(),
                                        detail::TaskGroupCore::wait_empty(core));
}

std::size_t TaskGroup::size() const { return core_->size(); }

}  // namespace tarnwick::runtime
