// Running a file tool's blocking step on the runtime's blocking pool.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

// IoError "background task failed": a blocking step that could not complete
// on the pool (it threw, or the pool shut down before it ran).
CoreError background_task_failed();

// g++ 12 destroys a closure or aggregate temporary twice when it is built
// inside a co_await expression, so name the job first:
//   auto job = [path = std::move(path)] { return list(path); };
//   co_return co_await run_blocking(context.blocking, std::move(job));
//
// Runs `f` on `pool` (the context's `blocking`); `f` owns copies of what it
// uses. Its value (a Result<T> passes through as it is) or
// background_task_failed().
template <typename F>
boost::asio::awaitable<runtime::BlockingResult<F>> run_blocking(runtime::BlockingPool* pool, F f) {
  auto outcome = co_await runtime::spawn_blocking(*pool, std::move(f));
  if (!outcome && outcome.error().is(CoreError::Kind::JoinError))
    co_return std::unexpected(background_task_failed());
  co_return outcome;
}

}  // namespace tarnwick::tools
