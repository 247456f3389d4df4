#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/race.hpp"
#include "runtime/task_group.hpp"
#include "runtime_fixture.hpp"

namespace tarnwick::runtime::testing {
namespace {

using namespace std::chrono_literals;
using BlockingPoolTest = RuntimeTest;

// A latch that jobs wait on; opened at the latest when the test ends, so that
// a failed assertion never leaves pool threads blocked.
class Gate {
 public:
  ~Gate() { open(); }
  void wait() { latch_.wait(); }
  void open() {
    if (!opened_.exchange(true)) latch_.count_down();
  }

 private:
  std::latch latch_{1};
  std::atomic<bool> opened_{false};
};

TEST_F(BlockingPoolTest, ValuesComeBackAndResultsPassThroughUnchanged) {
  auto& context = runtime.context();
  runtime.block_on([](asio::io_context& context) -> awaitable<void> {
    auto value = co_await spawn_blocking([] { return 6 * 7; });
    EXPECT_EQ(value, 42);

    auto failure = co_await spawn_blocking([]() -> Result<std::string> {
      return std::unexpected(CoreError::not_found("no such session"));
    });
    EXPECT_TRUE(!failure && failure.error().is(CoreError::Kind::NotFound));

    auto on_runtime = co_await spawn_blocking(
        [&context] { return context.get_executor().running_in_this_thread(); });
    EXPECT_EQ(on_runtime, false);
    // The result was delivered back on the awaiting coroutine's strand.
    auto executor = co_await asio::this_coro::executor;
    auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    EXPECT_TRUE(strand != nullptr && strand->running_in_this_thread());

    auto nothing = co_await spawn_blocking([] {});
    EXPECT_TRUE(nothing.has_value());
  }(context));
}

// Code handed an executor finds its runtime's pool through it.
TEST_F(BlockingPoolTest, TheRuntimesPoolIsFoundThroughItsExecutors) {
  auto* pool = &runtime.blocking_pool();
  EXPECT_EQ(&blocking_pool_of(runtime.executor()), pool);
  EXPECT_EQ(&blocking_pool_of(runtime.make_strand()), pool);
  auto handed = runtime.block_on(spawn_blocking(*pool, [] { return 5; }));
  EXPECT_EQ(handed, 5);
  asio::io_context other;
  EXPECT_THROW(blocking_pool_of(other.get_executor()), std::logic_error);
}

// There is no pool outside a Runtime to fall back on.
TEST(BlockingPoolOutsideARuntime, SpawnBlockingIsRefused) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, spawn_blocking([] {}),
                 [&](std::exception_ptr error, Result<void>) { failure = error; });
  io.run();
  EXPECT_THROW(std::rethrow_exception(failure), std::logic_error);
}

TEST_F(BlockingPoolTest, ThrowingJobEndsAsPanicked) {
  auto result =
      runtime.block_on(spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is(CoreError::Kind::JoinError));
  auto* failure = result.error().find_source<JoinFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_FALSE(failure->is_cancelled());
  EXPECT_EQ(result.error().display(), "Task join error: task panicked: disk on fire");
}

TEST(BlockingPoolLimits, StartsThreadsLazilyReusesIdleOnesAndLetsThemExpire) {
  {
    // An idle timeout no loaded machine can reach between two jobs, so reuse
    // is all this part can observe.
    Runtime runtime(2, {.max_threads = 512, .idle_timeout = 600s});
    auto& pool = runtime.blocking_pool();
    EXPECT_EQ(pool.threads_alive(), 0u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(runtime.block_on(spawn_blocking([] {})).has_value());
      // Once its thread is idle again, the next job must reuse it.
      ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
    }
    EXPECT_EQ(pool.threads_started(), 1u);
  }
  Runtime runtime(2, {.max_threads = 512, .idle_timeout = 20ms});
  auto& pool = runtime.blocking_pool();
  EXPECT_TRUE(runtime.block_on(spawn_blocking([] {})).has_value());
  EXPECT_TRUE(eventually([&] { return pool.threads_alive() == 0; }));
}

TEST_F(BlockingPoolTest, NeverRunsMoreThanItsLimit) {
  constexpr int kJobs = 600;
  auto& pool = runtime.blocking_pool();  // the default limit, 512
  std::vector<JoinHandle<Result<int>>> handles;
  TaskGroup group(runtime.executor());
  Gate gate;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(group.spawn(spawn_blocking([&gate, i] {
      gate.wait();
      return i;
    })));
  }
  ASSERT_TRUE(eventually([&] { return pool.threads_alive() == 512 && pool.queued() == kJobs - 512; }));
  EXPECT_EQ(pool.peak_threads(), 512u);
  gate.open();
  runtime.block_on([](std::vector<JoinHandle<Result<int>>> handles) -> awaitable<void> {
    for (int i = 0; i < kJobs; ++i) {
      auto joined = co_await handles[i].join();
      EXPECT_EQ(joined.value(), i);
    }
  }(std::move(handles)));
  EXPECT_EQ(pool.peak_threads(), 512u);
  EXPECT_EQ(pool.threads_started(), 512u);
}

TEST(BlockingPoolLimits, ShutdownCancelsJobsThatHaveNotStarted) {
  Runtime runtime(2, {.max_threads = 1});
  auto& pool = runtime.blocking_pool();
  std::atomic<bool> first_started{false};
  std::atomic<bool> second_ran{false};
  TaskGroup group(runtime.executor());
  Gate gate;
  auto first = group.spawn(spawn_blocking([&gate, &first_started] {
    first_started = true;
    gate.wait();
    return 1;
  }));
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  auto second = group.spawn(spawn_blocking([&second_ran] {
    second_ran = true;
    return 2;
  }));
  ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));
  std::thread stopper([&pool] { pool.shutdown(); });

  auto cancelled = runtime.block_on(second.join()).value();
  EXPECT_TRUE(!cancelled && cancelled.error().find_source<JoinFailure>() != nullptr &&
              cancelled.error().find_source<JoinFailure>()->is_cancelled());

  gate.open();
  stopper.join();
  EXPECT_EQ(runtime.block_on(first.join()).value(), 1);
  EXPECT_FALSE(second_ran);
}

// Abandoning the wait does not stop a job that has started (its result is
// dropped), and a job whose waiter is gone before it starts is skipped.
TEST(BlockingPoolLimits, AbandonedWaitSkipsUnstartedJobAndDropsLateResult) {
  Runtime runtime(2, {.max_threads = 1});
  auto& pool = runtime.blocking_pool();
  std::atomic<bool> first_started{false};
  std::atomic<bool> skipped_ran{false};
  Liveness live;
  TaskGroup group(runtime.executor());
  Gate gate;
  auto running = group.spawn(spawn_blocking([&gate, &first_started, live] {
    first_started = true;
    gate.wait();
    return live.token();
  }));
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  auto queued = group.spawn(spawn_blocking([&skipped_ran] { skipped_ran = true; }));
  ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));
  group.cancel();
  EXPECT_FALSE(runtime.block_on(running.join()).has_value());
  EXPECT_FALSE(runtime.block_on(queued.join()).has_value());

  gate.open();
  // Jobs run in order: once this one is done, the abandoned ones are settled.
  EXPECT_TRUE(runtime.block_on(spawn_blocking([] {})).has_value());
  EXPECT_FALSE(skipped_ran);
  EXPECT_EQ(live.alive(), 0);
}

// The runtime stops its pool before its io_context: a job still running when
// the runtime is destroyed has ended, its result dropped, by the time the
// destructor returns, and never posts into a dead io_context.
TEST(BlockingPoolOfARuntime, DestroyingTheRuntimeWaitsForItsRunningJob) {
  std::latch started(1);
  std::atomic<bool> destroying{false};
  std::atomic<bool> job_ended{false};
  Liveness live;
  {
    Runtime runtime(1);
    asio::co_spawn(
        runtime.make_strand(),
        [](std::latch& started, std::atomic<bool>& destroying, std::atomic<bool>& job_ended,
           Liveness::Token) -> awaitable<void> {
          co_await spawn_blocking([&started, &destroying, &job_ended] {
            started.count_down();
            // Still running once the destructor has begun.
            while (!destroying) std::this_thread::yield();
            std::this_thread::sleep_for(10ms);
            job_ended = true;
          });
        }(started, destroying, job_ended, live.token()),
        asio::detached);
    started.wait();
    destroying = true;
  }
  EXPECT_TRUE(job_ended);
  EXPECT_EQ(live.alive(), 0);
}

// Jobs end around the moment their runtime goes away, at many different
// points of its teardown; the sanitizer builds catch a post into a destroyed
// io_context.
TEST(BlockingPoolOfARuntime, JobsEndingDuringTeardownAreSafe) {
  constexpr int kRounds = 500;
  constexpr int kJobs = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::latch started(kJobs);
    Runtime runtime(1 + round % 2);
    for (int i = 0; i < kJobs; ++i) {
      const int spin = (round % 7) * 300 + i * 100;
      asio::co_spawn(
          runtime.make_strand(),
          [](std::latch& started, int spin) -> awaitable<void> {
            co_await spawn_blocking([&started, spin] {
              started.count_down();
              for (int k = 0; k < spin; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
            });
          }(started, spin),
          asio::detached);
    }
    started.wait();
  }
}

}  // namespace
}  // namespace tarnwick::runtime::testing
