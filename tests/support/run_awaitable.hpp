// Runs a coroutine to its end on an io_context driven by the calling thread,
// and hands back its result (rethrowing what it threw).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarnwick::test {

// Spawns the task and runs handlers one at a time until its completion handler sets `done`.
// Handlers still queued on `io` at that point stay there for a later run.
template <typename T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    thrown = error;
    if (!error) result.emplace(std::move(value));
    done = true;
  });
  // An io_context that ran out of work earlier stays stopped, and run_one would return 0 at once
  // without this.
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  // run_one returned 0, so nothing is left that could resume the coroutine; throwing here keeps
  // the test from hanging.
  if (!done) throw std::logic_error("coroutine stalled: the io_context ran out of work");
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

// Works like the overload above, with no value to carry; only the exception needs to be passed on.
inline void run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    thrown = error;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::logic_error("coroutine stalled: the io_context ran out of work");
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tarnwick::test
