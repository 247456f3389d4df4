// Shared pieces of the runtime tests: a multithreaded runtime per test and a
// few small coroutines.
#pragma once

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace tarnwick::runtime::testing {

namespace asio = boost::asio;
using asio::awaitable;

// Several threads, so that every test also exercises cross-thread wake-ups.
class RuntimeTest : public ::testing::Test {
 protected:
  Runtime runtime{4};
};

// Lets other work on the same executor run before continuing.
inline awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Starts `task` on the calling coroutine's own strand. Tasks started this way
// run in the order started, each up to its first wait, before the caller
// continues past its next `yield_now()`: that makes queueing order testable.
inline awaitable<void> start_here(awaitable<void> task) {
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
}

// Counts `parked` down on the calling coroutine's strand once the coroutine
// has suspended at its next wait: the strand runs one handler at a time, so a
// thread that waits on `parked` knows the coroutine is parked there. Only for
// a wait that does suspend.
inline awaitable<void> count_down_when_parked(std::latch& parked) {
  asio::post(co_await asio::this_coro::executor, [&parked] { parked.count_down(); });
}

// Polls `condition` for up to ten seconds; for states reached on threads the
// test cannot wait on otherwise.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 10'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Waits for every task; true when all of them ended with a value.
template <typename T>
awaitable<bool> join_all(std::vector<JoinHandle<T>> handles) {
  bool all_ok = true;
  for (auto& handle : handles) {
    auto result = co_await handle.join();
    if (!result) all_ok = false;
  }
  co_return all_ok;
}

// Counts how many objects holding it are alive, to check that abandoned and
// cancelled coroutines released their frames.
struct Liveness {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  struct Token {
    explicit Token(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
    Token(Token&& other) noexcept = default;
    ~Token() {
      if (count) --*count;
    }
    std::shared_ptr<std::atomic<int>> count;
  };
  Token token() const { return Token(count); }
  int alive() const { return count->load(); }
};

}  // namespace tarnwick::runtime::testing
