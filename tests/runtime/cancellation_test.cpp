/*
 * Checks how cancellation spreads through a tree of tokens, how a race between an operation and a
 * token or deadline is settled, and how a scaled clock converts delays. Where a test needs a wait
 * to be in progress, a latch is counted down on the waiting coroutine's strand and another thread
 * cancels only after that. Liveness counts taken inside the racing coroutine show whether the
 * loser's frame was already gone when the race returned.
 */
#include <chrono>
#include <latch>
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
    // The token and its copy count as one child because they share one state, and the entry goes
    // away only when the last of them leaves the scope.
    EXPECT_EQ(root.child_count_for_testing(), 1u);
  }
  EXPECT_EQ(root.child_count_for_testing(), 0u);
  copy.cancel();
  EXPECT_TRUE(root.is_cancelled());
}

using CancelledWaitTest = RuntimeTest;

TEST_F(CancelledWaitTest, EveryWaiterWakesWhenAnotherThreadCancels) {
  constexpr int kWaiters = 16;
  CancellationToken root;
  TaskGroup group(runtime.executor());
  std::vector<JoinHandle<void>> handles;
  std::latch parked(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter gets a grandchild of `root` whose intermediate token is a mere temporary, so the
    // cancel has to reach it although nothing here still holds the parent.
    handles.push_back(
        group.spawn([](CancellationToken token, std::latch& parked) -> awaitable<void> {
          co_await count_down_when_parked(parked);
          co_await token.cancelled();
        }(root.child_token().child_token(), parked)));
  }
  // Only once every waiter is parked, so that each is woken by the cancel.
  std::thread canceller([root, &parked] {
    parked.wait();
    root.cancel();
  });
  EXPECT_TRUE(runtime.block_on(join_all(std::move(handles))));
  canceller.join();
}

using RaceTest = RuntimeTest;

// An operation that holds `live` while it waits on `rx`; counts `parked`
// down once it waits.
awaitable<int> hold_and_recv(Liveness::Token /*held*/, Receiver<int>& rx, std::latch& parked) {
  co_await count_down_when_parked(parked);
  auto value = co_await rx.recv();
  co_return value.value_or(-1);
}

TEST_F(RaceTest, OperationThatFinishesFirstWins) {
  auto result = runtime.block_on([]() -> awaitable<Raced<std::optional<int>>> {
    CancellationToken token;
    auto [tx, rx] = unbounded_channel<int>();
    // The value is queued before the race starts and nothing cancels the token, so only the
    // receive can win.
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
    std::latch parked(1);
    // The token is cancelled while the operation waits, holding `live`.
    std::thread canceller([token, &parked] {
      parked.wait();
      token.cancel();
    });
    // The Liveness token is a by-value parameter and so lives in the operation's frame. The count
    // is read inside this coroutine, right after the race, so a frame released later would still
    // show up as 1.
    auto raced = co_await until_cancelled(token, hold_and_recv(live.token(), rx, parked));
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
    // At scale 0.001 the 5 s limit is 5 ms of real time and the one-hour sleep 3.6 s, so the
    // deadline comes first by a wide margin. The second race swaps the two.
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
                   // Never reached, but it makes the lambda a coroutine. Without it the throw
                   // would happen in the call itself, before the race had an operation to run.
                   co_return 0;
                 }());
               }()),
               std::runtime_error);
}

TEST(ClockTest, ScaledClockShrinksEveryDelay) {
  EXPECT_EQ(Clock().real(5s), 5s);
  EXPECT_EQ(Clock::scaled(0.001).real(5s), 5ms);
  // Half of 3 ms is 1.5 ms, so the result must keep fractions of a millisecond.
  EXPECT_EQ(Clock::scaled(0.5).real(3ms), 1500us);
}

}  // namespace
}  // namespace tarnwick::runtime::testing
