// Shared pieces of the runtime tests: a multithreaded runtime per test and a
// few small coroutines.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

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
