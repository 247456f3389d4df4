// What other threads hand to a test (events, answers, callbacks), kept in
// the order it came, with a bounded wait for it: a lost item fails the test
// naming what was waited for, instead of stalling the suite.
//
// Thread safety: every member from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::test {

template <typename T>
class Collected {
 public:
  void add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // Everything so far, once at least `count` items have come. After `limit`
  // the test fails, saying it waited for `what`, and gets what there is.
  std::vector<T> wait_for(std::size_t count, std::string_view what,
                          std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return items_.size() >= count; }))
      ADD_FAILURE() << "waited " << limit.count() << " s for " << what << " (" << count << " in all, "
                    << items_.size() << " came)";
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace tarnwick::test
