// Runtime: the asynchronous runtime of the process. One io_context, run by a
// fixed number of threads (one per core unless told otherwise), and the
// blocking pool that `spawn_blocking` uses for coroutines on it.
//
// Executors are passed explicitly; there is no global runtime. A task runs on
// a strand of the io_context (`make_strand()`), never on the bare io_context
// executor: per-operation cancellation in Asio is only safe when a
// coroutine's completions and cancellations are serialised (README.md).
// `TaskGroup`, `task_scope` and `block_on` make the strand for you.
//
// Destroying the Runtime first shuts its blocking pool down (jobs not started
// are dropped, running ones are waited for, so no pool thread posts into the
// io_context after this), then stops the io_context, joins its threads and
// destroys every coroutine still suspended in it (also those waiting in the
// runtime's channels and locks): their destructors release what they hold.
// Nothing may still use the Runtime's executors by then.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/store_into.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::runtime {

class Runtime {
 public:
  // One thread per hardware thread.
  Runtime();
  // `threads` >= 1; tests pass small numbers.
  explicit Runtime(std::size_t threads);
  // `pool` sets the limits of the runtime's blocking pool.
  Runtime(std::size_t threads, BlockingPool::Options pool);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t thread_count() const;
  boost::asio::io_context& context();
  // The io_context's own executor, for objects that need one (timers,
  // sockets, TaskGroup); not for running a task on.
  boost::asio::any_io_executor executor();
  // A new strand on the io_context: the executor of one task.
  boost::asio::any_io_executor make_strand();
  // The pool that `spawn_blocking` uses for coroutines on this runtime.
  BlockingPool& blocking_pool();

  // Runs `task` on a new strand and blocks the calling thread until it ends;
  // returns its value or rethrows its exception. For `main` and tests. Must
  // not be called from one of this runtime's threads (throws logic_error).
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      run_to_end(std::move(task));
    } else {
      std::optional<T> value;
      run_to_end(detail::store_into(std::move(task), &value));
      return std::move(*value);
    }
  }

 private:
  void run_to_end(boost::asio::awaitable<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::runtime
