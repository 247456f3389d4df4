/*
 * Checks that the mutex and the reader-writer lock keep their exclusion rules, serve waiters in
 * order and survive waiters that give up. Order tests hold the lock on one strand, queue tasks
 * behind it and let them report through a channel once they get in; reading that channel to its
 * end also shows that the tasks are done with the lock. Stress tests run many tasks on several
 * threads and count holders in a shared Occupancy, whose violation flag is checked after every
 * task has been joined.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/race.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/task_group.hpp"
#include "runtime_fixture.hpp"

namespace tarnwick::runtime::testing {
namespace {

using namespace std::chrono_literals;
using LockTest = RuntimeTest;

// How many holders are inside at once, and whether that ever broke the rules.
struct Occupancy {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  // Set on any breach and never cleared, so one check at the end covers the whole run.
  std::atomic<bool> violated{false};

  void enter_write() {
    // `fetch_add` returns the count before this writer, so anything but 0 means that another
    // writer is inside.
    if (writers.fetch_add(1) != 0 || readers.load() != 0) violated = true;
  }
  void leave_write() { writers.fetch_sub(1); }
  void enter_read() {
    // Counts itself first and looks for writers second, while a writer does the reverse pair in
    // the same order. If a reader and a writer overlap, at least one of them sees the other;
    // looking first could let both miss it.
    readers.fetch_add(1);
    if (writers.load() != 0) violated = true;
  }
  void leave_read() { readers.fetch_sub(1); }
};

TEST_F(LockTest, MutexExcludesAcrossThreads) {
  Mutex mutex;
  Occupancy inside;
  int counter = 0;  // guarded by `mutex` only
  TaskGroup group(runtime.executor());
  std::vector<JoinHandle<void>> handles;
  for (int t = 0; t < 16; ++t) {
    handles.push_back(group.spawn([](Mutex& mutex, Occupancy& inside, int& counter) -> awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        auto guard = co_await mutex.lock();
        inside.enter_write();
        // The read and the write of `counter` are split by a suspension. If a second task got in
        // between, both would store the same number and an increment would be lost, leaving the
        // total below 16 * 300 = 4800.
        const int seen = counter;
        co_await yield_now();  // hold the lock across a suspension
        counter = seen + 1;
        // Must come before the guard releases the lock at the end of the iteration. Otherwise the
        // next holder could enter while this one is still counted, and be flagged wrongly.
        inside.leave_write();
      }
    }(mutex, inside, counter)));
  }
  EXPECT_TRUE(runtime.block_on(join_all(std::move(handles))));
  EXPECT_FALSE(inside.violated);
  EXPECT_EQ(counter, 16 * 300);
}

// Each waiter reports on `order` once it holds the lock.
awaitable<void> lock_and_report(Mutex& mutex, Sender<int> order, int id) {
  // The guard lives until the coroutine ends, so the lock is still held across the yield after the
  // report.
  auto guard = co_await mutex.lock();
  order.send(id);
  co_await yield_now();
}

TEST_F(LockTest, MutexServesWaitersInArrivalOrder) {
  Mutex mutex;
  auto order = runtime.block_on([](Mutex& mutex) -> awaitable<std::vector<int>> {
    auto [tx, rx] = unbounded_channel<int>();
    {
      auto guard = co_await mutex.lock();
      // The lock is held while all eight tasks start, so each has to queue, in the order of its
      // id.
      for (int id = 0; id < 8; ++id) co_await start_here(lock_and_report(mutex, tx, id));
      // Gives every started task its turn to reach the queue before the guard is released.
      co_await yield_now();
    }
    { auto gone = std::move(tx); }
    std::vector<int> seen;
    while (auto id = co_await rx.recv()) seen.push_back(*id);
    // The loop above ends only when all eight tasks have destroyed their senders, so none is left
    // waiting on a mutex that the caller is about to destroy.
    co_return seen;
  }(mutex));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// try_lock never overtakes a waiter: it fails while the lock is held and
// while anyone queues for it.
TEST_F(LockTest, TryLockTakesOnlyAFreeLockThatNobodyAwaits) {
  Mutex mutex;
  runtime.block_on([](Mutex& mutex) -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    {
      auto held = mutex.try_lock();
      EXPECT_TRUE(held.owns_lock());
      EXPECT_FALSE(mutex.try_lock().owns_lock());
      co_await start_here(lock_and_report(mutex, tx, 1));
      held.unlock();
      EXPECT_FALSE(mutex.try_lock().owns_lock());  // granted to the waiter
      // The report proves that the failed `try_lock` was due to a grant to the waiter, not to a
      // lock that got stuck.
      EXPECT_EQ(co_await rx.recv(), 1);
    }
    { auto after_the_waiter = co_await mutex.lock(); }
    // The `lock()` just above queues behind the waiter and so returns only after it has let go.
    // Now nobody holds or awaits the mutex, and `try_lock` has to succeed.
    EXPECT_TRUE(mutex.try_lock().owns_lock());
  }(mutex));
}

TEST_F(LockTest, CancelledWaiterLeavesQueueAndTheLockPassesOn) {
  Mutex mutex;
  auto order = runtime.block_on([](Mutex& mutex) -> awaitable<std::vector<int>> {
    auto [tx, rx] = unbounded_channel<int>();
    {
      auto guard = co_await mutex.lock();
      // This coroutine already holds the lock, so the second attempt cannot be granted and has to
      // time out, leaving the queue.
      auto timed_out = co_await with_timeout(Clock{}, 1ms, mutex.lock());
      EXPECT_EQ(timed_out.error(), Interrupted::timed_out);
      co_await start_here(lock_and_report(mutex, tx, 1));
      co_await yield_now();
    }
    { auto gone = std::move(tx); }
    std::vector<int> seen;
    while (auto id = co_await rx.recv()) seen.push_back(*id);
    co_return seen;
  }(mutex));
  // The task queued after the cancelled attempt got the lock. Had the release gone to the
  // abandoned waiter, that task would never report and the loop would not end.
  EXPECT_EQ(order, std::vector<int>{1});
}

// Lock attempts race against deadlines of a few microseconds, so grants often
// land on waiters that are being cancelled. The lock must never be lost or
// shared.
TEST_F(LockTest, GrantsRacingWithCancellationAreNeverLost) {
  Mutex mutex;
  Occupancy inside;
  TaskGroup group(runtime.executor());
  std::vector<JoinHandle<int>> handles;
  for (int t = 0; t < 8; ++t) {
    handles.push_back(group.spawn([](Mutex& mutex, Occupancy& inside, int t) -> awaitable<int> {
      int won = 0;
      for (int i = 0; i < 400; ++i) {
        // The limits run from 0 to 6 microseconds and are shifted per task: with t = 3 and i = 5
        // the limit is 8 % 7 = 1. Tasks thus time out at different moments of the same contention.
        auto guard = co_await with_timeout(Clock{}, std::chrono::microseconds((i + t) % 7), mutex.lock());
        // Losing to the deadline is expected here and the task simply tries again. A guard that
        // was won is released at the end of its iteration.
        if (!guard) continue;
        ++won;
        inside.enter_write();
        co_await yield_now();
        inside.leave_write();
      }
      co_return won;
    }(mutex, inside, t)));
  }
  auto settled = runtime.block_on([](Mutex& mutex, std::vector<JoinHandle<int>> handles) -> awaitable<bool> {
    for (auto& handle : handles) {
      auto result = co_await handle.join();
      EXPECT_TRUE(result.has_value());
    }
    // All tasks have ended, so the lock must be free. A grant lost to a cancelled waiter would
    // leave it held forever, which the deadline reports as a failure instead of a hang.
    auto last = co_await with_timeout(Clock{}, 10s, mutex.lock());
    co_return last.has_value();
  }(mutex, std::move(handles)));
  EXPECT_TRUE(settled);
  EXPECT_FALSE(inside.violated);
}

TEST_F(LockTest, ReadersShareAndAWriterWaitsForThem) {
  RwLock lock;
  runtime.block_on([](RwLock& lock) -> awaitable<void> {
    auto first = co_await lock.read();
    // Granted while `first` is still held, which shows that readers share. The long limit is there
    // only to stop a hang.
    auto second = co_await with_timeout(Clock{}, 10s, lock.read());
    EXPECT_TRUE(second.has_value());
    auto writer = co_await with_timeout(Clock{}, 1ms, lock.write());
    EXPECT_EQ(writer.error(), Interrupted::timed_out);
    // Both read guards have to go before the write below can be granted. That grant also shows
    // that the timed-out writer left nothing behind in the queue.
    first.unlock();
    second->unlock();
    auto now = co_await with_timeout(Clock{}, 10s, lock.write());
    EXPECT_TRUE(now.has_value());
  }(lock));
}

// `name` is taken by value because callers pass a literal: a reference would point to a temporary
// that is gone once the coroutine resumes later.
awaitable<void> read_and_report(RwLock& lock, Sender<std::string> events, std::string name) {
  auto guard = co_await lock.read();
  events.send(name);
  co_await yield_now();
}

// Reports on both sides of a suspension, so that a reader let in during the write would show up
// between "in" and "out".
awaitable<void> write_and_report(RwLock& lock, Sender<std::string> events, std::string name) {
  auto guard = co_await lock.write();
  events.send(name + " in");
  co_await yield_now();
  events.send(name + " out");
}

TEST_F(LockTest, WaitingWriterBlocksLaterReaders) {
  RwLock lock;
  auto events = runtime.block_on([](RwLock& lock) -> awaitable<std::vector<std::string>> {
    auto [tx, rx] = unbounded_channel<std::string>();
    {
      auto reading = co_await lock.read();
      co_await start_here(write_and_report(lock, tx, "writer"));
      co_await start_here(read_and_report(lock, tx, "late reader"));
      co_await yield_now();
      // Sent while the read guard is still held, so it must come first. A late reader that slipped
      // past the waiting writer would have reported before it.
      tx.send("first reader out");
    }
    { auto gone = std::move(tx); }
    std::vector<std::string> seen;
    while (auto event = co_await rx.recv()) seen.push_back(*event);
    co_return seen;
  }(lock));
  EXPECT_EQ(events, (std::vector<std::string>{"first reader out", "writer in", "writer out", "late reader"}));
}

TEST_F(LockTest, CancelledWriterLetsTheReadersBehindItIn) {
  RwLock lock;
  auto events = runtime.block_on([](RwLock& lock) -> awaitable<std::vector<std::string>> {
    auto [tx, rx] = unbounded_channel<std::string>();
    {
      auto reading = co_await lock.read();
      co_await start_here([](RwLock& lock, Sender<std::string> events) -> awaitable<void> {
        // The first reader keeps its lock throughout, so the write cannot be granted and gives up
        // after 2 ms, which must unblock the reader queued behind it.
        auto writer = co_await with_timeout(Clock{}, 2ms, lock.write());
        events.send(writer ? "writer in" : "writer gave up");
      }(lock, tx));
      co_await start_here(read_and_report(lock, tx, "late reader"));
      // The late reader gets in while the first reader still holds the lock.
      auto seen = co_await rx.recv();
      EXPECT_EQ(seen, "writer gave up");
      seen = co_await rx.recv();
      EXPECT_EQ(seen, "late reader");
    }
    { auto gone = std::move(tx); }
    std::vector<std::string> rest;  // drained: both tasks are done with `lock`
    while (auto event = co_await rx.recv()) rest.push_back(*event);
    co_return rest;
  }(lock));
  // Both expected reports were read above, so anything left over would be an extra entry.
  EXPECT_TRUE(events.empty());
}

TEST_F(LockTest, ReaderWriterStressKeepsTheRules) {
  RwLock lock;
  Occupancy inside;
  TaskGroup group(runtime.executor());
  std::vector<JoinHandle<void>> handles;
  for (int t = 0; t < 12; ++t) {
    handles.push_back(group.spawn([](RwLock& lock, Occupancy& inside, int t) -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        // Each task writes in 50 of its 200 rounds and reads in 150. The shift by `t` makes three
        // of the twelve tasks writers in any given round, so reads and writes keep meeting.
        if ((i + t) % 4 == 0) {
          auto guard = co_await lock.write();
          inside.enter_write();
          // Suspending while inside gives tasks on other strands time to break in, if the lock
          // would let them.
          co_await yield_now();
          inside.leave_write();
        } else {
          auto guard = co_await lock.read();
          inside.enter_read();
          co_await yield_now();
          inside.leave_read();
        }
      }
    }(lock, inside, t)));
  }
  EXPECT_TRUE(runtime.block_on(join_all(std::move(handles))));
  EXPECT_FALSE(inside.violated);
}

}  // namespace
}  // namespace tarnwick::runtime::testing
