/*
 * Keeps a simulated time and a table of pending sleeps behind one mutex, shared with the clocks
 * handed out. A sleep records its end and waits on its token; advance moves the time and cancels
 * the tokens that are due. A test calls wait_for_sleeps before advance, because a sleep that
 * begins later counts its delay from the new time.
 */
#include "support/manual_clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/cancellation_token.hpp"

namespace tarnwick::test {

namespace asio = boost::asio;
using duration = runtime::Clock::duration;

// Each sleep waits on a token of its own, which `advance` cancels once the
// sleep's end is reached; the waiting coroutine's own cancellation ends the
// wait as any wait of the runtime.
class ManualClock::Time final : public runtime::Clock::Source,
                                public std::enable_shared_from_this<ManualClock::Time> {
 public:
  asio::awaitable<void> sleep(duration delay) override { return sleep_on(shared_from_this(), delay); }

  std::size_t advance(duration by) {
    std::vector<runtime::CancellationToken> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (auto it = sleeping_.begin(); it != sleeping_.end();) {
        // An end equal to the time is due: a 5 s sleep begun at 0 survives advance(3 s), and a
        // further advance(2 s) wakes it and returns 1.
        if (it->second.end > now_) {
          ++it;
          continue;
        }
        due.push_back(it->second.wake);
        it = sleeping_.erase(it);
      }
    }
    // Done after the lock is released, since a sleep that ends takes mutex_ again in ~Leave.
    for (const auto& wake : due) wake.cancel();
    return due.size();
  }

  bool wait_for_sleeps(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return begun_changed_.wait_for(lock, limit, [&] { return begun_ >= count; });
  }

 private:
  struct Sleeper {
    duration end;
    runtime::CancellationToken wake;
  };

  // Static with its own shared_ptr, so that the suspended coroutine keeps Time alive even when the
  // ManualClock is gone.
  static asio::awaitable<void> sleep_on(std::shared_ptr<Time> self, duration delay) {
    runtime::CancellationToken wake;
    std::uint64_t id;
    {
      std::lock_guard lock(self->mutex_);
      id = self->next_id_++;
      ++self->begun_;
      // Such a sleep ends at once: it counts in begun_ but never enters the table, so advance does
      // not count it.
      if (delay <= duration::zero()) wake.cancel();
      else self->sleeping_.emplace(id, Sleeper{self->now_ + delay, wake});
    }
    self->begun_changed_.notify_all();
    // Leaves the table however the wait ends (woken, or its coroutine cancelled).
    struct Leave {
      Time& time;
      std::uint64_t id;
      ~Leave() {
        std::lock_guard lock(time.mutex_);
        // Erases nothing when advance has already removed the entry.
        time.sleeping_.erase(id);
      }
    } leave{*self, id};
    co_await wake.cancelled();
  }

  std::mutex mutex_;
  std::condition_variable begun_changed_;
  duration now_{};
  std::size_t begun_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Sleeper> sleeping_;
};

ManualClock::ManualClock() : time_(std::make_shared<Time>()) {}

runtime::Clock ManualClock::clock() const { return runtime::Clock::driven_by(time_); }

std::size_t ManualClock::advance(duration by) { return time_->advance(by); }

bool ManualClock::wait_for_sleeps(std::size_t count, std::chrono::seconds limit) {
  return time_->wait_for_sleeps(count, limit);
}

}  // namespace tarnwick::test
