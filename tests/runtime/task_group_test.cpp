#include "runtime/task_group.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime_fixture.hpp"

namespace tarnwick::runtime::testing {
namespace {

using namespace std::chrono_literals;
using TaskGroupTest = RuntimeTest;

bool is_cancelled_join(const CoreError& error) {
  auto* failure = error.find_source<JoinFailure>();
  return error.is(CoreError::Kind::JoinError) && failure != nullptr && failure->is_cancelled();
}

TEST_F(TaskGroupTest, JoinGivesValuesAndThrowingTasksEndAsPanicked) {
  TaskGroup group(runtime.executor());
  auto value = group.spawn([]() -> awaitable<std::string> { co_return "done"; }());
  auto nothing = group.spawn([]() -> awaitable<void> { co_return; }());
  auto thrower = group.spawn([]() -> awaitable<int> {
    co_await yield_now();
    throw std::runtime_error("boom");
  }());

  EXPECT_EQ(runtime.block_on(value.join()), "done");
  EXPECT_TRUE(runtime.block_on(nothing.join()).has_value());
  auto failed = runtime.block_on(thrower.join());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Task join error: task panicked: boom");
  EXPECT_FALSE(is_cancelled_join(failed.error()));
}

// Tasks parked at every kind of wait, each holding something.
TEST_F(TaskGroupTest, ShutdownCancelsTasksAtEveryWaitAndReleasesWhatTheyHeld) {
  Liveness live;
  Mutex mutex;
  auto held = runtime.block_on(mutex.lock());
  auto [tx, rx] = unbounded_channel<int>();
  CancellationToken never;
  TaskGroup group(runtime.executor());
  std::vector<JoinHandle<void>> handles;
  handles.push_back(group.spawn([](Receiver<int> rx, Liveness::Token) -> awaitable<void> {
    co_await rx.recv();
  }(std::move(rx), live.token())));
  handles.push_back(group.spawn([](Liveness::Token) -> awaitable<void> {
    co_await Clock{}.sleep(1h);
  }(live.token())));
  handles.push_back(group.spawn([](Mutex& mutex, Liveness::Token) -> awaitable<void> {
    co_await mutex.lock();
  }(mutex, live.token())));
  handles.push_back(group.spawn([](CancellationToken never, Liveness::Token) -> awaitable<void> {
    co_await never.cancelled();
  }(never, live.token())));
  EXPECT_EQ(group.size(), 4u);

  EXPECT_TRUE(runtime.block_on(group.shutdown()));
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(live.alive(), 0);
  for (auto& handle : handles) {
    auto joined = runtime.block_on(handle.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(is_cancelled_join(joined.error()));
  }
  // The cancelled lock waiter left the queue: the lock still works.
  held.unlock();
  EXPECT_TRUE(runtime.block_on(mutex.lock()).owns_lock());
}

TEST_F(TaskGroupTest, DestroyingTheGroupCancelsAndWaitsForItsTasks) {
  Liveness live;
  CancellationToken never;
  {
    TaskGroup group(runtime.executor());
    for (int i = 0; i < 8; ++i) {
      group.spawn([](CancellationToken never, Liveness::Token) -> awaitable<void> {
        co_await never.cancelled();
      }(never, live.token()));
    }
  }
  EXPECT_EQ(live.alive(), 0);
}

TEST_F(TaskGroupTest, TaskSpawnedAfterShutdownNeverRuns) {
  TaskGroup group(runtime.executor());
  EXPECT_TRUE(runtime.block_on(group.shutdown()));
  std::atomic<bool> ran{false};
  auto late = group.spawn([](std::atomic<bool>& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  auto joined = runtime.block_on(late.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(is_cancelled_join(joined.error()));
  EXPECT_FALSE(ran);
}

TEST_F(TaskGroupTest, CancelStopsCurrentTasksAndTheGroupStaysOpen) {
  TaskGroup group(runtime.executor());
  CancellationToken never;
  auto parked = group.spawn(never.cancelled());
  group.cancel();
  EXPECT_TRUE(is_cancelled_join(runtime.block_on(parked.join()).error()));
  auto later = group.spawn([]() -> awaitable<int> { co_return 3; }());
  EXPECT_EQ(runtime.block_on(later.join()), 3);
}

// A task that swallows its cancellation and keeps its thread busy: shutdown
// gives up after the (scaled) stop timeout instead of hanging.
TEST_F(TaskGroupTest, ShutdownGivesUpOnATaskThatIgnoresCancellation) {
  std::atomic<bool> release{false};
  TaskGroup group(runtime.executor(), 10s, Clock::scaled(0.002));
  group.spawn([](std::atomic<bool>& release) -> awaitable<void> {
    try {
      co_await Clock{}.sleep(1h);
    } catch (const std::exception&) {
    }
    while (!release) std::this_thread::sleep_for(1ms);
  }(release));
  EXPECT_FALSE(runtime.block_on(group.shutdown()));
  release = true;
  for (int i = 0; i < 10'000 && group.size() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace tarnwick::runtime::testing
