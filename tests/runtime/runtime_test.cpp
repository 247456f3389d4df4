#include "runtime/runtime.hpp"

#include <latch>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/semaphore.hpp"
#include "runtime_fixture.hpp"

namespace tarnwick::runtime::testing {
namespace {

TEST(RuntimeBasics, BlockOnReturnsValuesAndRethrows) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.thread_count(), 3u);
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
                 throw std::runtime_error("bug");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(RuntimeBasics, BlockOnFromARuntimeThreadIsRefused) {
  Runtime runtime(2);
  EXPECT_THROW(runtime.block_on([](Runtime& runtime) -> awaitable<void> {
                 runtime.block_on([]() -> awaitable<void> { co_return; }());
                 co_return;
               }(runtime)),
               std::logic_error);
}

// Coroutines parked in the runtime's primitives when the runtime goes away
// are destroyed with it, like those parked in Asio's own operations.
TEST(RuntimeBasics, DestroyingTheRuntimeDestroysParkedCoroutines) {
  Liveness live;
  Mutex mutex;
  CancellationToken never;
  auto [tx, rx] = unbounded_channel<int>();
  Mutex::Guard held;
  {
    Runtime runtime(2);
    held = runtime.block_on(mutex.lock());
    auto park = [&](awaitable<void> task) {
      asio::co_spawn(runtime.make_strand(), std::move(task), asio::detached);
    };
    park([](Receiver<int> rx, Liveness::Token) -> awaitable<void> {
      co_await rx.recv();
    }(std::move(rx), live.token()));
    park([](Mutex& mutex, Liveness::Token) -> awaitable<void> {
      co_await mutex.lock();
    }(mutex, live.token()));
    park([](CancellationToken never, Liveness::Token) -> awaitable<void> {
      co_await never.cancelled();
    }(never, live.token()));
    EXPECT_EQ(live.alive(), 3);
  }
  EXPECT_EQ(live.alive(), 0);
  // The abandoned lock waiter is skipped: releasing hands the lock to nobody.
  held.unlock();
  EXPECT_TRUE(tx.is_closed());
}

// A primitive destroyed while a coroutine waits on it (a bug of its owner)
// takes the waiting coroutine with it, and leaves nothing behind that the
// runtime's teardown would later reach.
TEST(RuntimeBasics, WaiterOfADestroyedPrimitiveLeavesNothingForTheTeardown) {
  Liveness live;
  {
    Runtime runtime(2);
    auto semaphore = std::make_unique<detail::Semaphore>(1);
    runtime.block_on(semaphore->acquire(1)).forget();
    std::latch parked(1);
    asio::co_spawn(
        runtime.make_strand(),
        [](detail::Semaphore& semaphore, std::latch& parked, Liveness::Token) -> awaitable<void> {
          co_await count_down_when_parked(parked);
          co_await semaphore.acquire(1);
        }(*semaphore, parked, live.token()),
        asio::detached);
    parked.wait();
    semaphore.reset();
    EXPECT_TRUE(eventually([&] { return live.alive() == 0; }));
  }
  EXPECT_EQ(live.alive(), 0);
}

// Debug builds catch a coroutine that waits on a Runtime without a strand of
// its own (spawned on the bare io_context executor).
TEST(RuntimeBasicsDeathTest, WaitingOutsideAStrandIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1);
        CancellationToken never;
        asio::co_spawn(runtime.executor(), never.cancelled(), asio::detached);
        runtime.block_on(Clock{}.sleep(std::chrono::seconds(10)));
      },
      "outside a strand of its own");
#endif
}

}  // namespace
}  // namespace tarnwick::runtime::testing
