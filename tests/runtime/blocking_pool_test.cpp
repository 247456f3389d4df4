#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/race.hpp"
#include "runtime/task_group.hpp"
#include "runtime_fixture.hpp"

namespace tarnwick::runtime::testing {
namespace {

using namespace std::chrono_literals;
using BlockingPoolTest = RuntimeTest;

// Polls `condition` for up to ten seconds; for states the pool reaches on
// its own threads.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 10'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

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
  BlockingPool pool;
  auto& context = runtime.context();
  runtime.block_on([](BlockingPool& pool, asio::io_context& context) -> awaitable<void> {
    auto value = co_await spawn_blocking(pool, [] { return 6 * 7; });
    EXPECT_EQ(value, 42);

    auto failure = co_await spawn_blocking(pool, []() -> Result<std::string> {
      return std::unexpected(CoreError::not_found("no such session"));
    });
    EXPECT_TRUE(!failure && failure.error().is(CoreError::Kind::NotFound));

    auto on_runtime = co_await spawn_blocking(
        pool, [&context] { return context.get_executor().running_in_this_thread(); });
    EXPECT_EQ(on_runtime, false);
    // The result was delivered back on the awaiting coroutine's strand.
    auto executor = co_await asio::this_coro::executor;
    auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    EXPECT_TRUE(strand != nullptr && strand->running_in_this_thread());

    auto nothing = co_await spawn_blocking(pool, [] {});
    EXPECT_TRUE(nothing.has_value());
  }(pool, context));
}

TEST_F(BlockingPoolTest, ThrowingJobEndsAsPanicked) {
  BlockingPool pool;
  auto result = runtime.block_on(spawn_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is(CoreError::Kind::JoinError));
  auto* failure = result.error().find_source<JoinFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_FALSE(failure->is_cancelled());
  EXPECT_EQ(result.error().display(), "Task join error: task panicked: disk on fire");
}

TEST_F(BlockingPoolTest, StartsThreadsLazilyReusesIdleOnesAndLetsThemExpire) {
  BlockingPool pool({.max_threads = 512, .idle_timeout = 20ms});
  EXPECT_EQ(pool.threads_alive(), 0u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(runtime.block_on(spawn_blocking(pool, [] {})).has_value());
    // Once its thread is idle again, the next job must reuse it.
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  }
  EXPECT_EQ(pool.threads_started(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.threads_alive() == 0; }));
}

TEST_F(BlockingPoolTest, NeverRunsMoreThanItsLimit) {
  constexpr int kJobs = 600;
  BlockingPool pool;  // the default limit, 512
  std::vector<JoinHandle<Result<int>>> handles;
  TaskGroup group(runtime.executor());
  Gate gate;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(group.spawn(spawn_blocking(pool, [&gate, i] {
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

TEST_F(BlockingPoolTest, ShutdownCancelsJobsThatHaveNotStarted) {
  BlockingPool pool({.max_threads = 1});
  std::atomic<bool> first_started{false};
  std::atomic<bool> second_ran{false};
  TaskGroup group(runtime.executor());
  Gate gate;
  auto first = group.spawn(spawn_blocking(pool, [&gate, &first_started] {
    first_started = true;
    gate.wait();
    return 1;
  }));
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  auto second = group.spawn(spawn_blocking(pool, [&second_ran] {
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
TEST_F(BlockingPoolTest, AbandonedWaitSkipsUnstartedJobAndDropsLateResult) {
  BlockingPool pool({.max_threads = 1});
  std::atomic<bool> first_started{false};
  std::atomic<bool> skipped_ran{false};
  Liveness live;
  TaskGroup group(runtime.executor());
  Gate gate;
  auto running = group.spawn(spawn_blocking(pool, [&gate, &first_started, live] {
    first_started = true;
    gate.wait();
    return live.token();
  }));
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  auto queued = group.spawn(spawn_blocking(pool, [&skipped_ran] { skipped_ran = true; }));
  ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));
  group.cancel();
  EXPECT_FALSE(runtime.block_on(running.join()).has_value());
  EXPECT_FALSE(runtime.block_on(queued.join()).has_value());

  gate.open();
  // Jobs run in order: once this one is done, the abandoned ones are settled.
  EXPECT_TRUE(runtime.block_on(spawn_blocking(pool, [] {})).has_value());
  EXPECT_FALSE(skipped_ran);
  EXPECT_EQ(live.alive(), 0);
}

}  // namespace
}  // namespace tarnwick::runtime::testing
