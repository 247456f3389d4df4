// What the runtime attaches to its io_context, and what it can tell about the
// executor a coroutine runs on. Internal to the runtime.
//
// A Runtime marks its io_context with a service that points at the Runtime's
// blocking pool. Through it, a coroutine finds the pool of the runtime it runs
// on (no global pool), and debug builds can tell a coroutine on a Runtime
// from one on some other io_context when they check the strand rule.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace tarnwick::runtime {
class BlockingPool;
}

namespace tarnwick::runtime::detail {

// Called once by the Runtime. `pool` must outlive `context`.
void attach_runtime(boost::asio::io_context& context, BlockingPool& pool);

// The blocking pool of the Runtime whose io_context runs `executor`; null
// when that io_context belongs to no Runtime.
BlockingPool* runtime_pool(const boost::asio::any_io_executor& executor);

// A new strand on the execution context behind `executor`: for an io_context,
// a strand of its own executor, never a strand of a strand.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// Debug builds: aborts with a message when `executor` belongs to a Runtime
// and is not a strand that the calling thread is running in (a coroutine
// spawned on the bare io_context executor: its cancellation signals would
// race with its completions). Release builds: does nothing. Executors of
// other io_contexts (a test's single-threaded one) are not checked.
void check_task_strand(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick::runtime::detail
