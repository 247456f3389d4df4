// A clock whose time moves only when the test says: every sleep on it waits
// until `advance` has moved the time to the sleep's end. A test that must
// tell "a delay has not ended yet" from "it never will" without waiting in
// real time drives the code under test with one (`clock()` is the
// runtime::Clock to hand in).
//
// Thread safety: every member from any thread; `wait_for_sleeps` only from a
// thread that is not a runtime thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/clock.hpp"

namespace tarnwick::test {

class ManualClock {
 public:
  ManualClock();

  // A runtime::Clock whose sleeps are this clock's; copies share its time.
  runtime::Clock clock() const;

  // Moves the time on by `by` and wakes every sleep whose end it reached;
  // returns how many it woke.
  std::size_t advance(runtime::Clock::duration by);

  // Blocks until `count` sleeps have begun since the clock was made (a sleep
  // that was woken or cancelled still counts), at most `limit` of real time;
  // false when they had not.
  bool wait_for_sleeps(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  class Time;
  std::shared_ptr<Time> time_;
};

}  // namespace tarnwick::test
