#include "runtime/wait_queue.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/executor_context.hpp"

namespace asio = boost::asio;

namespace tarnwick::runtime::detail {
namespace {

using WakeSignature = void(boost::system::error_code, std::size_t);
using WakeHandler = asio::any_completion_handler<WakeSignature>;

// Knows every waiter whose coroutine an execution context would otherwise
// never resume. When the context is destroyed, it destroys those coroutines
// the way the context destroys coroutines parked in its own operations;
// without it, a coroutine that holds the primitive it waits on would leak.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  bool add(Waiter* waiter, std::weak_ptr<Waiter> alive) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waiters_.emplace(waiter, std::move(alive));
    return true;
  }
  void remove(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  // Weak, so that shutting down skips a waiter that is being destroyed.
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
  bool shut_down_ = false;
};

asio::execution_context::id WaitRegistry::id;

}  // namespace

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(WaitQueue& queue, std::size_t wanted) : queue_(&queue), wanted_(wanted) {}
  ~Waiter() {
    // Still registered: its queue went away with it linked (the primitive
    // was destroyed while this coroutine waited). Leave the registry, so
    // that shutting the context down never reaches a freed waiter.
    WaitRegistry* registry = nullptr;
    {
      std::lock_guard lock(mutex_);
      registry = std::exchange(registry_, nullptr);
    }
    if (registry) registry->remove(this);
    // Granted, but the coroutine was destroyed before it resumed: pass it on.
    if (granted_ != 0 && !claimed_) queue_->reclaim(granted_);
  }

  // Takes the handler; false when the context is already shutting down.
  bool install(WakeHandler handler, asio::any_io_executor executor, WaitRegistry& registry) {
    std::lock_guard lock(mutex_);
    if (!registry.add(this, weak_from_this())) return false;
    handler_.emplace(std::move(handler));
    executor_ = std::move(executor);
    registry_ = &registry;
    return true;
  }

  bool wake(boost::system::error_code ec, std::size_t granted) {
    // The post happens under the lock so that a concurrent `abandon` (the
    // context being destroyed) finds either the handler or nothing.
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    granted_ = granted;
    registry_->remove(this);
    registry_ = nullptr;
    WakeHandler handler(std::move(*handler_));
    handler_.reset();
    asio::post(std::exchange(executor_, {}), [handler = std::move(handler), self = shared_from_this(), ec,
                          granted]() mutable {
      self->claimed_ = true;
      std::move(handler)(ec, granted);
    });
    return true;
  }

  void cancel() { queue_->cancel(shared_from_this()); }

  void abandon() {
    std::optional<WakeHandler> doomed;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        doomed.emplace(std::move(*handler_));
        handler_.reset();
      }
      executor_ = {};
      registry_ = nullptr;
    }
    // Destroying the handler destroys the coroutine (through its executor).
  }

  WaitQueue* const queue_;
  const std::size_t wanted_;
  // Guarded by the owner mutex.
  std::list<WaitQueue::Ticket>::iterator position_;
  bool linked_ = false;

 private:
  std::mutex mutex_;
  // Boost 1.81's any_completion_handler has a broken move assignment (it
  // wraps itself recursively), hence optional + emplace, never `=`.
  std::optional<WakeHandler> handler_;
  asio::any_io_executor executor_;  // the waiting coroutine's
  WaitRegistry* registry_ = nullptr;
  std::size_t granted_ = 0;
  bool claimed_ = false;
};

namespace {

void WaitRegistry::shutdown() {
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    waiters.swap(waiters_);
  }
  // Abandoning one waiter can destroy another (a coroutine frame that owned
  // the primitive it waits on): that one is skipped.
  for (auto& [raw, weak] : waiters) {
    if (auto waiter = weak.lock()) waiter->abandon();
  }
}

// Lives in the waiting coroutine's cancellation slot while it waits.
struct CancelWait {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t) const {
    if (auto alive = waiter.lock()) alive->cancel();
  }
};

}  // namespace

WaitQueue::~WaitQueue() {
  for (auto& waiter : waiters_) waiter->linked_ = false;
}

asio::awaitable<std::size_t> WaitQueue::wait(std::unique_lock<std::mutex>& lock,
                                             std::size_t wanted) {
  // The initiation runs once the coroutine is suspended, on its own thread.
  // If the coroutine was cancelled before, co_await throws before this runs,
  // and the caller's lock is released by unwinding.
  auto initiate = [this, &lock, wanted](auto handler) {
    auto waiter = std::make_shared<Waiter>(*this, wanted);
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    check_task_strand(executor);
    auto& registry =
        asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context));
    WakeHandler erased(std::move(handler));
    // Type erasure puts a cancellation state of its own in the handler's
    // slot; ours goes into the slot it exposes.
    auto slot = asio::get_associated_cancellation_slot(erased);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter});
    if (!waiter->install(std::move(erased), std::move(executor), registry)) {
      lock.unlock();
      return;  // the context is going away; the handler dies with the waiter
    }
    waiter->position_ = waiters_.insert(waiters_.end(), waiter);
    waiter->linked_ = true;
    lock.unlock();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, WakeSignature>(
      std::move(initiate), asio::use_awaitable);
}

std::size_t WaitQueue::front_wanted() const { return waiters_.front()->wanted_; }

WaitQueue::Ticket WaitQueue::pop() {
  if (waiters_.empty()) return nullptr;
  Ticket waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->linked_ = false;
  return waiter;
}

std::vector<WaitQueue::Ticket> WaitQueue::pop_all() {
  std::vector<Ticket> all;
  all.reserve(waiters_.size());
  while (!waiters_.empty()) all.push_back(pop());
  return all;
}

bool WaitQueue::wake(const Ticket& waiter, std::size_t granted) {
  return waiter->wake({}, granted);
}

void WaitQueue::wake_all(const std::vector<Ticket>& waiters) {
  for (const auto& waiter : waiters) waiter->wake({}, 0);
}

void WaitQueue::cancel(const Ticket& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->linked_) return;  // woken already: the wake-up stands
    waiters_.erase(waiter->position_);
    waiter->linked_ = false;
  }
  waiter->wake(asio::error::operation_aborted, 0);
  after_cancel();
}

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tarnwick::runtime::detail
