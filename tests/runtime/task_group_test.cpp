#include "runtime/task_group.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

// Sends standard error into a pipe while alive, so that a test can see what
// the group reports (and wait for it); what it caught is written through to
// the real standard error at the end.
class StderrWatch {
 public:
  StderrWatch() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrWatch() {
    read_available(0);
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    if (!seen_.empty()) (void)!::write(STDERR_FILENO, seen_.data(), seen_.size());
  }
  StderrWatch(const StderrWatch&) = delete;
  StderrWatch& operator=(const StderrWatch&) = delete;

  // Everything written so far.
  std::string seen() {
    read_available(0);
    return seen_;
  }
  // Reads until `text` has been written, for up to ten seconds.
  bool wait_for(std::string_view text) {
    for (int i = 0; i < 1000 && seen_.find(text) == std::string::npos; ++i) read_available(10);
    return seen_.find(text) != std::string::npos;
  }

 private:
  void read_available(int timeout_ms) {
    std::fflush(stderr);
    pollfd ready{pipe_[0], POLLIN, 0};
    while (::poll(&ready, 1, timeout_ms) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(pipe_[0], buffer, sizeof buffer);
      if (got <= 0) break;
      seen_.append(buffer, static_cast<std::size_t>(got));
      timeout_ms = 0;
    }
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string seen_;
};

constexpr std::string_view kReport = "did not stop";

// Waits until cancelled, holding `held`; counts `parked` down once waiting.
awaitable<void> park(CancellationToken never, std::latch& parked, Liveness::Token /*held*/) {
  co_await count_down_when_parked(parked);
  co_await never.cancelled();
}

// A task with a bug: it swallows its cancellation and goes on waiting for
// `release`, holding `held`. Counts `cancelled` down once it has been.
awaitable<void> stubborn(CancellationToken release, std::latch& cancelled,
                         Liveness::Token /*held*/) {
  try {
    co_await CancellationToken().cancelled();
  } catch (const boost::system::system_error&) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  cancelled.count_down();
  co_await release.cancelled();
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

  runtime.block_on(group.shutdown());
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

TEST_F(TaskGroupTest, DestroyingTheGroupCancelsItsTasksWithoutWaiting) {
  Liveness live;
  CancellationToken never;
  std::latch parked(8);
  {
    TaskGroup group(runtime.executor());
    for (int i = 0; i < 8; ++i) group.spawn(park(never, parked, live.token()));
    parked.wait();
  }
  EXPECT_TRUE(eventually([&] { return live.alive() == 0; }));
}

TEST_F(TaskGroupTest, TaskSpawnedAfterShutdownNeverRuns) {
  TaskGroup group(runtime.executor());
  runtime.block_on(group.shutdown());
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

// A task's failure is named by what it ended with, not by whether it was
// cancelled.
TEST_F(TaskGroupTest, FailureIsClassifiedByTheExceptionTheTaskEndedWith) {
  struct Case {
    const char* name;
    bool cancel;
    awaitable<void> (*task)(CancellationToken, std::latch&);
    bool joins_cancelled;
  };
  const Case cases[] = {
      {"aborted without being cancelled", false,
       [](CancellationToken, std::latch& parked) -> awaitable<void> {
         parked.count_down();
         throw boost::system::system_error(asio::error::operation_aborted);
         co_return;
       },
       true},
      {"cancelled, then its clean-up failed", true,
       [](CancellationToken never, std::latch& parked) -> awaitable<void> {
         try {
           co_await count_down_when_parked(parked);
           co_await never.cancelled();
         } catch (const boost::system::system_error&) {
         }
         throw std::runtime_error("clean-up failed");
       },
       false},
      {"cancelled while waiting", true,
       [](CancellationToken never, std::latch& parked) -> awaitable<void> {
         co_await count_down_when_parked(parked);
         co_await never.cancelled();
       },
       true},
      {"threw a bug of its own", false,
       [](CancellationToken, std::latch& parked) -> awaitable<void> {
         parked.count_down();
         throw std::logic_error("bug");
         co_return;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group(runtime.executor());
    CancellationToken never;
    std::latch parked(1);
    auto handle = group.spawn(c.task(never, parked));
    parked.wait();
    if (c.cancel) group.cancel();
    auto joined = runtime.block_on(handle.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(is_cancelled_join(joined.error()), c.joins_cancelled) << joined.error().display();
  }
}

// A task that swallows its cancellation: shutdown reports it once the
// (scaled) stop timeout has passed, and still waits for it to end rather
// than leave it running on what its owner frees.
TEST_F(TaskGroupTest, ShutdownReportsATaskThatIgnoresCancellationAndWaitsForIt) {
  Liveness live;
  CancellationToken release;
  std::latch cancelled(1);
  TaskGroup outer(runtime.executor());
  TaskGroup group(runtime.executor(), 10s, Clock::scaled(0.001));
  group.spawn(stubborn(release, cancelled, live.token()));
  StderrWatch watch;
  auto stopping = outer.spawn([](TaskGroup& group, Liveness live) -> awaitable<int> {
    co_await group.shutdown();
    co_return live.alive();
  }(group, live));
  cancelled.wait();
  ASSERT_TRUE(watch.wait_for(kReport));
  EXPECT_EQ(group.size(), 1u);
  release.cancel();
  EXPECT_EQ(runtime.block_on(stopping.join()), 0);
  EXPECT_EQ(group.size(), 0u);
}

// The owner's own cancellation, arriving while shutdown waits, neither
// throws there nor cuts the wait short.
TEST_F(TaskGroupTest, ShutdownIsNotCutShortByTheCallersCancellation) {
  Liveness live;
  CancellationToken release;
  std::latch cancelled(1);
  TaskGroup outer(runtime.executor());
  auto owner = outer.spawn(
      [](CancellationToken release, std::latch& cancelled, Liveness live) -> awaitable<int> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn(stubborn(release, cancelled, live.token()));
        co_await group.shutdown();
        co_return live.alive();
      }(release, cancelled, live));
  // The owner has cancelled its task and parked in shutdown's wait.
  cancelled.wait();
  outer.cancel();  // reaches the owner's strand before the release below
  release.cancel();
  EXPECT_EQ(runtime.block_on(owner.join()), 0);
}

// task_scope on one and on two runtime threads: one thread is where a
// blocking wait in a destructor would starve the tasks it waits for.
class TaskScopeTest : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Threads, TaskScopeTest, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

TEST_P(TaskScopeTest, BodyValueOrExceptionComesBackOnceEveryTaskHasEnded) {
  Runtime runtime(GetParam());
  Liveness live;
  CancellationToken never;
  auto value = runtime.block_on(
      [](CancellationToken never, Liveness live) -> awaitable<std::pair<int, int>> {
        std::latch parked(1);
        int sum = co_await task_scope([&](TaskGroup& tasks) -> awaitable<int> {
          auto quick = tasks.spawn([]() -> awaitable<int> { co_return 40; }());
          tasks.spawn(park(never, parked, live.token()));  // left running: cancelled
          co_return *co_await quick.join() + 2;
        });
        co_return std::pair{sum, live.alive()};
      }(never, live));
  EXPECT_EQ(value, (std::pair{42, 0}));

  auto thrown = runtime.block_on([](CancellationToken never, Liveness live) -> awaitable<int> {
    std::latch parked(1);
    try {
      co_await task_scope([&](TaskGroup& tasks) -> awaitable<void> {
        tasks.spawn(park(never, parked, live.token()));
        throw std::runtime_error("body failed");
        co_return;
      });
    } catch (const std::runtime_error&) {
      co_return live.alive();
    }
    co_return -1;
  }(never, live));
  EXPECT_EQ(thrown, 0);
}

// The owner is cancelled while it waits with children (and a grandchild, in
// a nested scope) parked. Each scope cancels its tasks and waits for them,
// although its own coroutine is cancelled; no destructor blocks, nothing is
// reported, and every task has ended before the owner's scope returns.
TEST_P(TaskScopeTest, CancelledOwnerHasItsTasksEndedBeforeItsScopeReturns) {
  Runtime runtime(GetParam());
  Liveness live;
  CancellationToken never;
  std::latch parked(4);  // owner, leaf child, nested child, grandchild
  StderrWatch watch;
  TaskGroup outer(runtime.executor());
  auto owner =
      outer.spawn([](CancellationToken never, std::latch& parked, Liveness live) -> awaitable<int> {
        try {
          co_await task_scope([&](TaskGroup& children) -> awaitable<void> {
            children.spawn(park(never, parked, live.token()));
            children.spawn(
                [](CancellationToken never, std::latch& parked, Liveness live) -> awaitable<void> {
                  co_await task_scope([&](TaskGroup& grandchildren) -> awaitable<void> {
                    grandchildren.spawn(park(never, parked, live.token()));
                    co_await park(never, parked, live.token());
                  });
                }(never, parked, live));
            co_await park(never, parked, live.token());
          });
        } catch (const boost::system::system_error& e) {
          EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
        co_return live.alive();
      }(never, parked, live));
  parked.wait();
  EXPECT_EQ(live.alive(), 4);
  outer.cancel();
  EXPECT_EQ(runtime.block_on(owner.join()), 0);
  EXPECT_EQ(watch.seen(), "");
}

// Destroying the runtime while a scope's owner is parked, in its body or in
// the wait for a task that ignores cancellation: the runtime goes at once,
// nothing is reported, and every frame is released.
TEST_P(TaskScopeTest, DestroyingTheRuntimeWhileAScopeWaitsReportsNothing) {
  for (const bool in_body : {true, false}) {
    SCOPED_TRACE(in_body ? "owner waits in its body" : "owner waits for a stubborn task");
    Liveness live;
    CancellationToken never;
    std::latch parked(2);
    StderrWatch watch;
    {
      Runtime runtime(GetParam());
      auto owner = [](bool in_body, CancellationToken never, std::latch& parked,
                      Liveness live) -> awaitable<void> {
        co_await task_scope([&](TaskGroup& tasks) -> awaitable<void> {
          if (in_body) {
            tasks.spawn(park(never, parked, live.token()));
            co_await park(never, parked, live.token());
          } else {
            tasks.spawn(stubborn(never, parked, live.token()));
            parked.count_down();
          }
        });
      };
      asio::co_spawn(runtime.make_strand(), owner(in_body, never, parked, live), asio::detached);
      parked.wait();
    }
    EXPECT_EQ(watch.seen(), "");
    EXPECT_EQ(live.alive(), 0);
  }
}

}  // namespace
}  // namespace tarnwick::runtime::testing
