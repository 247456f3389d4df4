/*
 * Exercises unbounded, bounded and oneshot channels for delivery, order, closing and cancellation.
 * The end of a stream is part of most tests: a receiver sees it only after the last sender is
 * destroyed and the queue is empty, so the tests move senders into short scopes to end them at a
 * known point. Cancellation tests race a receive or send against a deadline or token, then use the
 * same channel again to show that the abandoned operation took or left nothing. Some tests fix the
 * order of events on one strand, while the stress tests leave it to several threads.
 */
#include "runtime/channel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "runtime/task_group.hpp"
#include "runtime_fixture.hpp"

namespace tarnwick::runtime::testing {
namespace {

using namespace std::chrono_literals;
using ChannelTest = RuntimeTest;

// Collects values until a receive gives an empty optional. A caller that still holds a sender
// while it waits for this would wait forever. The receiver is taken by value so that the
// coroutine's frame owns it.
template <typename T>
awaitable<std::vector<T>> drain(Receiver<T> rx) {
  std::vector<T> out;
  while (auto value = co_await rx.recv()) out.push_back(std::move(*value));
  co_return out;
}

TEST_F(ChannelTest, ManyProducersOnThreadsAndExecutorsDeliverAllInPerSenderOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 4000;
  Runtime other(2);  // producers on another runtime's executors
  TaskGroup group(other.executor());
  std::vector<std::thread> threads;
  auto channel = unbounded_channel<std::pair<int, int>>();
  {
    // Moves the original sender into this scope so that it is gone before draining starts. Left in
    // `channel.first`, it would keep the stream open and the drain would never end.
    auto tx = std::move(channel.first);
    for (int p = 0; p < kProducers; ++p) {
      if (p % 2 == 0) {
        threads.emplace_back([tx, p] {
          for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.send({p, i}));
        });
      } else {
        group.spawn([](Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            EXPECT_TRUE(tx.send({p, i}));
            // Yields at i = 0, 64, 128 and so on, 63 times per task, so that the four producer
            // tasks interleave on the other runtime's two threads.
            if (i % 64 == 0) co_await yield_now();
          }
        }(tx, p));
      }
    }
  }
  // Ends only once every sender copy (threads and tasks) is gone.
  auto received = runtime.block_on(drain(std::move(channel.second)));
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(received.size(), std::size_t{kProducers * kPerProducer});
  std::vector<int> next(kProducers, 0);
  // `next[p]` is the number expected from producer p and moves on after each match, so a gap,
  // repeat or swap within one producer fails. Interleaving is fine: (0,0), (1,0), (0,1) passes.
  for (auto [p, i] : received) ASSERT_EQ(i, next[p]++) << "producer " << p;
}

TEST_F(ChannelTest, ReceiverDrainsQueueAfterLastSenderThenSeesEnd) {
  auto [tx, rx] = unbounded_channel<int>();
  tx.send(1);
  tx.send(2);
  auto copy = tx;
  { auto gone = std::move(tx); }
  // `copy` alone keeps the channel open here, since `tx` was moved from and the object it moved
  // into is destroyed.
  copy.send(3);
  auto moved = std::move(copy);  // a moved-from sender does not count
  { auto gone = std::move(moved); }
  EXPECT_EQ(runtime.block_on(drain(std::move(rx))), (std::vector<int>{1, 2, 3}));
}

TEST_F(ChannelTest, DroppedReceiverDestroysQueuedValuesAndRefusesSends) {
  Liveness live;
  auto [tx, rx] = unbounded_channel<Liveness::Token>();
  // Liveness tokens can be moved but not copied, so the count of live tokens is exactly the number
  // of values in the queue.
  tx.send(live.token());
  tx.send(live.token());
  EXPECT_EQ(live.alive(), 2);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_EQ(live.alive(), 0);
  EXPECT_TRUE(tx.is_closed());
  // A refused value must not be kept anywhere: the count checked next is back at 0 once the
  // temporary is gone.
  EXPECT_FALSE(tx.send(live.token()));
  EXPECT_EQ(live.alive(), 0);
}

// Receives race against deadlines so short that many of them lose, some just
// after a value was handed over; no value may be lost or duplicated.
TEST_F(ChannelTest, CancelledRecvLosesNoValueUnderCancelStorm) {
  constexpr int kValues = 1200;
  constexpr int kBurst = 4;
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<int> interrupted{0};
  // Each burst only after the receiver has lost a race since the last one:
  // receives both find values waiting and wait for them, and every burst
  // is preceded by a lost race.
  std::thread producer([tx = std::move(tx), &interrupted] {
    int losses_seen = 0;
    for (int i = 0; i < kValues; ++i) {
      if (i % kBurst == 0) {
        // Blocks while the counter still equals the last value seen. At the start that is 0, so
        // even the first burst waits for a lost race.
        interrupted.wait(losses_seen);
        // Reads the counter afresh instead of adding one, because the receiver may have lost
        // several races during the last burst. A stale number would let the next burst go without
        // a new loss.
        losses_seen = interrupted.load();
      }
      tx.send(i);
    }
  });
  auto got = runtime.block_on(
      [](Receiver<int> rx, std::atomic<int>& interrupted) -> awaitable<std::vector<int>> {
        std::vector<int> got;
        for (int round = 0;; ++round) {
          // The limits cycle through 1, 11, 21 and 31 microseconds, so that deadlines fall at
          // different points of a receive.
          const auto limit = std::chrono::microseconds(1 + (round % 4) * 10);
          auto raced = co_await with_timeout(Clock{}, limit, rx.recv());
          if (!raced) {
            ++interrupted;
            interrupted.notify_one();
            continue;
          }
          // The outer result tells whether the race was won, the inner optional whether the stream
          // goes on. It ends when the producer thread finishes and the sender captured in its
          // lambda is destroyed.
          if (!*raced) break;
          got.push_back(**raced);
        }
        co_return got;
      }(std::move(rx), interrupted));
  producer.join();
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  // Comparing the whole sequence catches lost, repeated and reordered values alike.
  EXPECT_EQ(got, expected);
  // There are 1200 / 4 = 300 bursts and each waited for a loss not seen before, so at least 300
  // races were lost. This proves that the storm took place.
  EXPECT_GE(interrupted.load(), kValues / kBurst);
}

// The narrowest window, made deterministic on one strand: the receiver is
// woken with a value and, before it resumes, the race it is in is lost.
TEST_F(ChannelTest, RecvWokenButCancelledBeforeResumingLeavesTheValue) {
  auto [tx, rx] = unbounded_channel<int>();
  auto outcome = runtime.block_on(
      [](Sender<int> tx, Receiver<int> rx) -> awaitable<std::pair<Raced<std::optional<int>>, Raced<std::optional<int>>>> {
        CancellationToken token;
        // The helper shares the receiver's strand, and its cancel and send follow each other
        // without a suspension. Neither wake-up can therefore run until both have been queued.
        co_await start_here([](Sender<int> tx, CancellationToken token) -> awaitable<void> {
          for (int i = 0; i < 4; ++i) co_await yield_now();  // let the race park both sides
          token.cancel();  // queues the token side's wake-up first...
          tx.send(7);      // ...then the receiver's
        }(tx, token));
        auto lost = co_await until_cancelled(token, rx.recv());
        // Had the lost receive consumed the 7, this one would find an empty channel that is still
        // open, because this coroutine holds `tx`. The deadline turns that into a failure instead
        // of a hang.
        auto next = co_await with_timeout(Clock{}, 10s, rx.recv());
        co_return std::pair{lost, next};
      }(std::move(tx), std::move(rx)));
  EXPECT_EQ(outcome.first, std::unexpected(Interrupted::cancelled));
  ASSERT_TRUE(outcome.second.has_value());
  EXPECT_EQ(*outcome.second, std::optional<int>(7));
}

TEST_F(ChannelTest, RecvCancelledWhileWaitingLeavesNextValueForNextRecv) {
  auto [tx, rx] = unbounded_channel<int>();
  auto result = runtime.block_on(
      [](Sender<int> tx, Receiver<int> rx) -> awaitable<std::pair<bool, std::optional<int>>> {
        CancellationToken token;
        // Cancelled before the race begins and with the channel empty, so the receive has nothing
        // to win with. The 7 is sent only afterwards and must go to the plain receive.
        token.cancel();
        auto first = co_await until_cancelled(token, rx.recv());
        tx.send(7);
        co_return std::pair{!first.has_value(), co_await rx.recv()};
      }(std::move(tx), std::move(rx)));
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 7);
}

TEST_F(ChannelTest, BoundedSendersWaitForSpaceInArrivalOrder) {
  auto values = runtime.block_on([]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = bounded_channel<int>(1);
    auto executor = co_await asio::this_coro::executor;
    // Fills the only slot, so that the sends started below have to wait.
    EXPECT_TRUE(co_await tx.send(0));
    // Started in order on this strand, each blocks for space in turn.
    for (int i = 1; i <= 4; ++i) {
      // Each task owns a copy of the sender, so the channel stays open until all four values have
      // been accepted, and the drain ends by itself after that.
      asio::co_spawn(executor, [](BoundedSender<int> tx, int i) -> awaitable<void> {
        EXPECT_TRUE(co_await tx.send(i));
      }(tx, i), asio::detached);
    }
    { auto gone = std::move(tx); }
    co_return co_await drain(std::move(rx));
  }());
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ChannelTest, CancelledBoundedSendQueuesNothingAndKeepsItsSlot) {
  auto values = runtime.block_on([]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(0));
    // The slot is still taken by 0, so this send can only time out. Its value 1 must never reach
    // the receiver.
    auto blocked = co_await with_timeout(Clock{}, 2ms, tx.send(1));
    EXPECT_EQ(blocked, std::unexpected(Interrupted::timed_out));
    std::vector<int> out;
    out.push_back(*co_await rx.recv());
    // The slot freed by the receive is there for the next send at once.
    auto next = co_await with_timeout(Clock{}, 10s, tx.send(2));
    // Holds only if the send beat the deadline and was also accepted. If the abandoned send had
    // kept a claim on the slot, this one would time out.
    EXPECT_EQ(next, true);
    out.push_back(*co_await rx.recv());
    co_return out;
  }());
  EXPECT_EQ(values, (std::vector<int>{0, 2}));
}

TEST_F(ChannelTest, DroppingReceiverReleasesBlockedBoundedSenders) {
  auto refused = runtime.block_on([]() -> awaitable<bool> {
    auto channel = bounded_channel<int>(1);
    auto& tx = channel.first;
    EXPECT_TRUE(co_await tx.send(0));
    // Carries the blocked send's answer out of the detached task, whose own result nobody
    // receives.
    auto reply = oneshot<bool>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](BoundedSender<int> tx, OneshotSender<bool> reply) -> awaitable<void> {
                     std::move(reply).send(co_await tx.send(1));
                   }(tx, std::move(reply.first)),
                   asio::detached);
    // Lets the task run up to its blocked send before the receiver goes. Otherwise the send could
    // be refused at once, without testing the release of a waiting sender.
    co_await yield_now();
    { auto gone = std::move(channel.second); }
    auto sent = co_await reply.second.recv();
    // True only if an answer came and it was a refusal. A reply sender dropped without an answer
    // counts as a failure.
    co_return sent.has_value() && !*sent;
  }());
  EXPECT_TRUE(refused);
}

TEST_F(ChannelTest, BoundedChannelStressKeepsCountAndOrder) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 2000;
  TaskGroup group(runtime.executor());
  // Room for three values with six producers, so senders often have to wait for the receiver to
  // free a slot.
  auto channel = bounded_channel<std::pair<int, int>>(3);
  {
    // As with any drained channel, the original sender must end with this scope, leaving only the
    // copies held by the tasks.
    auto tx = std::move(channel.first);
    for (int p = 0; p < kProducers; ++p) {
      group.spawn([](BoundedSender<std::pair<int, int>> tx, int p) -> awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
      }(tx, p));
    }
  }
  auto received = runtime.block_on(drain(std::move(channel.second)));
  ASSERT_EQ(received.size(), std::size_t{kProducers * kPerProducer});
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : received) ASSERT_EQ(i, next[p]++);
}

using OneshotTest = RuntimeTest;

TEST_F(OneshotTest, ValueSentFromAnotherThreadArrives) {
  auto [tx, rx] = oneshot<std::string>();
  std::latch parked(1);
  // Sent only once the receiver waits, so that the send has to wake it.
  std::thread sender([tx = std::move(tx), &parked]() mutable {
    // The lambda is `mutable` because sending consumes the sender: `send` is called on an rvalue,
    // which a const capture could not give.
    parked.wait();
    EXPECT_TRUE(std::move(tx).send("answer"));
  });
  auto got = runtime.block_on(
      [](OneshotReceiver<std::string>& rx,
         std::latch& parked) -> awaitable<std::expected<std::string, SenderDropped>> {
        co_await count_down_when_parked(parked);
        co_return co_await rx.recv();
      }(rx, parked));
  // The thread uses `parked`, which lives on this stack frame, and a std::thread destroyed while
  // joinable would end the program.
  sender.join();
  EXPECT_EQ(got, std::string("answer"));
}

TEST_F(OneshotTest, DroppedSenderIsDistinguishable) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(runtime.block_on(rx.recv()), std::unexpected(SenderDropped{}));
}

TEST_F(OneshotTest, SendToDroppedReceiverFailsAndDropsValue) {
  Liveness live;
  auto [tx, rx] = oneshot<Liveness::Token>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(live.token()));
  EXPECT_EQ(live.alive(), 0);
}

TEST_F(OneshotTest, CancelledRecvKeepsValueForNextRecv) {
  auto [tx, rx] = oneshot<int>();
  auto got = runtime.block_on(
      [](OneshotSender<int> tx, OneshotReceiver<int> rx) -> awaitable<std::expected<int, SenderDropped>> {
        // Nothing has been sent yet, so the receive can only time out. The same receiver is then
        // used again and must still be able to take the value.
        auto first = co_await with_timeout(Clock{}, 1ms, rx.recv());
        EXPECT_EQ(first.error(), Interrupted::timed_out);
        std::move(tx).send(42);
        co_return co_await rx.recv();
      }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace tarnwick::runtime::testing
