#include "runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/executor_context.hpp"

namespace asio = boost::asio;

namespace tarnwick::runtime {

struct Runtime::Impl {
  Impl(std::size_t threads, BlockingPool::Options pool_options)
      : pool(pool_options), context(static_cast<int>(threads)) {
    detail::attach_runtime(context, pool);
  }

  // Shut down before the io_context stops, destroyed after it.
  BlockingPool pool;
  // Coroutines still parked in it are destroyed after the threads are gone.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime() : Runtime(std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::Runtime(std::size_t threads) : Runtime(threads, BlockingPool::Options{}) {}

Runtime::Runtime(std::size_t threads, BlockingPool::Options pool)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1), pool)) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  impl_->threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->threads.emplace_back([context = &impl_->context] { context->run(); });
  }
}

Runtime::~Runtime() {
  // While the io_context still runs, so that a job that finishes now can
  // still hand its result to a live scheduler, and none finishes later.
  impl_->pool.shutdown();
  impl_->work.reset();
  impl_->context.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::size_t Runtime::thread_count() const { return impl_->threads.size(); }

asio::io_context& Runtime::context() { return impl_->context; }

asio::any_io_executor Runtime::executor() { return impl_->context.get_executor(); }

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(impl_->context); }

BlockingPool& Runtime::blocking_pool() { return impl_->pool; }

void Runtime::run_to_end(asio::awaitable<void> task) {
  if (impl_->context.get_executor().running_in_this_thread()) {
    throw std::logic_error("block_on called on a thread of its own runtime");
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(make_strand(), std::move(task), [&](std::exception_ptr error) {
    // Notified under the lock: the waiting frame may go as soon as it sees `done`.
    std::lock_guard lock(mutex);
    failure = error;
    done = true;
    finished.notify_one();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnwick::runtime
