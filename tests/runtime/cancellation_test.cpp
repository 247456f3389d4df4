#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime_fixture.hpp"

namespace tarnwick::runtime::testing {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTokenTest, CancellingReachesDescendantsButNotAncestors) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationTokenTest, CopiesShareStateAndDeadChildrenUnregister) {
  CancellationToken root;
  auto copy = root;
  {
    auto child = root.child_token();
    auto child_copy = child;
    EXPECT_EQ(root.child_count_for_testing(), 1u);
  }
  EXPECT_EQ(root.child_count_for_testing(), 0u);
  copy.cancel();
  EXPECT_TRUE(root.is_cancelled());
}

using CancelledWaitTest = RuntimeTest;

TEST_F(CancelledWaitTest, EveryWaiterWakesWhenAnotherThreadCancels) {
  CancellationToken root;
  TaskGroup group(runtime.executor());
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 16; ++i) {
    handles.push_back(group.spawn(root.child_token().child_token().cancelled()));
  }
  std::thread canceller([root] {
    std::this_thread::sleep_for(2ms);
    root.cancel();
  });
  EXPECT_TRUE(runtime.block_on(join_all(std::move(handles))));
  canceller.join();
}

using RaceTest = RuntimeTest;

// An operation that holds `live` while it waits on `rx`.
awaitable<int> hold_and_recv(Liveness::Token /*held*/, Receiver<int>& rx) {
  auto value = co_await rx.recv();
  co_return value.value_or(-1);
}

TEST_F(RaceTest, OperationThatFinishesFirstWins) {
  auto result = runtime.block_on([]() -> awaitable<Raced<std::optional<int>>> {
    CancellationToken token;
    auto [tx, rx] = unbounded_channel<int>();
    tx.send(5);
    co_return co_await until_cancelled(token, rx.recv());
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 5);
}

TEST_F(RaceTest, TokenWinsAndLoserHasReleasedEverythingBeforeReturn) {
  Liveness live;
  auto alive_after = runtime.block_on([](Liveness live) -> awaitable<int> {
    CancellationToken token;
    auto [tx, rx] = unbounded_channel<int>();
    std::thread canceller([token] {
      std::this_thread::sleep_for(2ms);
      token.cancel();
    });
    auto raced = co_await until_cancelled(token, hold_and_recv(live.token(), rx));
    canceller.join();
    EXPECT_EQ(raced, std::unexpected(Interrupted::cancelled));
    co_return live.alive();
  }(live));
  EXPECT_EQ(alive_after, 0);
}

TEST_F(RaceTest, DeadlineWinsOverSlowOperation) {
  Liveness live;
  auto alive_after = runtime.block_on([](Liveness live) -> awaitable<int> {
    auto clock = Clock::scaled(0.001);
    auto slow = [](Clock clock, Liveness::Token) -> awaitable<void> { co_await clock.sleep(1h); };
    auto raced = co_await with_timeout(clock, 5s, slow(clock, live.token()));
    EXPECT_EQ(raced, std::unexpected(Interrupted::timed_out));
    auto quick = co_await with_timeout(clock, 1h, clock.sleep(5s));
    EXPECT_TRUE(quick.has_value());
    co_return live.alive();
  }(live));
  EXPECT_EQ(alive_after, 0);
}

TEST_F(RaceTest, ExceptionOfTheOperationPropagates) {
  EXPECT_THROW(runtime.block_on([]() -> awaitable<Raced<int>> {
                 CancellationToken token;
                 co_return co_await until_cancelled(token, []() -> awaitable<int> {
                   throw std::runtime_error("bug");
                   co_return 0;
                 }());
               }()),
               std::runtime_error);
}

TEST(ClockTest, ScaledClockShrinksEveryDelay) {
  EXPECT_EQ(Clock().real(5s), 5s);
  EXPECT_EQ(Clock::scaled(0.001).real(5s), 5ms);
  EXPECT_EQ(Clock::scaled(0.5).real(3ms), 1500us);
}

}  // namespace
}  // namespace tarnwick::runtime::testing
