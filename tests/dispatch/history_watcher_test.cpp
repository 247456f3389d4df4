#include "dispatch/history_watcher.hpp"

#include <chrono>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "connection/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "support/collected.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

using Emitted = std::pair<std::string, std::string>;

// Records what the watcher reports: the counted changes (by entry name) and
// the events it emits.
class Recorder final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override { events.add({std::string(event), std::move(payload)}); }
  test::Collected<Emitted> events;
  test::Collected<std::string> changes;
};

struct WatcherTest : ::testing::Test {
  runtime::Runtime runtime{2};
  test::TempDir root;
  fs::path dir = root / "history";
  Recorder recorder;
  std::unique_ptr<HistoryWatcher> watcher;

  void start(runtime::Clock clock = runtime::Clock::scaled(0.5)) {  // a 200 ms quiet period
    HistoryWatcher::Options options;
    options.clock = clock;
    options.on_change = [this](std::string_view name) { recorder.changes.add(std::string(name)); };
    auto started = HistoryWatcher::start(runtime.executor(), dir, recorder, options);
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
  }
  void stop() {
    if (watcher) runtime.block_on(watcher->shutdown());
    watcher.reset();
  }
  ~WatcherTest() override { stop(); }
};

// With time moved by hand each step is exact: a new empty file is one
// change, and every change counted starts the quiet period afresh (one sleep
// each). The period ends 400 ms after the last change of a burst, with one
// event, and not a moment before.
TEST_F(WatcherTest, EachQuietPeriodGivesExactlyOneEventAfterTheLastChange) {
  using std::chrono::milliseconds;
  test::ManualClock time;
  start(time.clock());  // the directory did not exist: it is created, then watched
  const Emitted changed("sessions:changed", "\"embedded\"");
  auto change = [&](const char* name, std::size_t sleeps) {
    std::ofstream(dir / name).close();
    return time.wait_for_sleeps(sleeps);
  };

  ASSERT_TRUE(change("a.json", 1)) << "waited for a.json to start the quiet period";
  EXPECT_EQ(time.advance(kHistoryQuietPeriod - milliseconds(1)), 0u);
  ASSERT_TRUE(change("b.json", 2)) << "waited for b.json, within a's period, to start it afresh";
  EXPECT_EQ(time.advance(kHistoryQuietPeriod - milliseconds(1)), 0u) << "the period ran from a, not from b";
  EXPECT_EQ(recorder.events.items(), std::vector<Emitted>{}) << "an event before the burst was over";
  EXPECT_EQ(time.advance(milliseconds(1)), 1u);
  EXPECT_EQ(recorder.events.wait_for(1, "the event of the burst a, b"), std::vector{changed});

  ASSERT_TRUE(change("c.json", 3)) << "waited for c.json to start a burst of its own";
  EXPECT_EQ(time.advance(kHistoryQuietPeriod), 1u);
  recorder.events.wait_for(2, "the event of the burst c");
  stop();  // whatever the watcher would still send has been sent
  EXPECT_EQ(recorder.events.items(), (std::vector{changed, changed}));
  EXPECT_EQ(recorder.changes.items(), (std::vector<std::string>{"a.json", "b.json", "c.json"}));
}

// Reads and changes inside a subdirectory are no changes: the first counted
// change is the marker written after them.
TEST_F(WatcherTest, ReadsAndSubdirectoryWritesAreNotChanges) {
  fs::create_directories(dir / "sub");
  put(dir / "kept.json", "{}");
  start();
  std::ifstream(dir / "kept.json").get();
  put(dir / "sub" / "inner.json", "{}");
  put(dir / "marker", "");
  auto changes = recorder.changes.wait_for(1, "the marker's change");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), "marker");
  recorder.events.wait_for(1, "the marker's event");
}

// A rebuilt agent may keep its history elsewhere. Changes are counted in the
// order they happen, so the first counted one shows what is watched.
TEST_F(WatcherTest, WatchingAnotherDirectoryLeavesTheFirst) {
  start();
  const fs::path moved = root / "moved" / "history";
  ASSERT_TRUE(watcher->watch(moved));  // created, as by start
  // New empty files: one change each.
  put(dir / "old.json", "");
  put(moved / "new.json", "");
  EXPECT_EQ(recorder.changes.wait_for(1, "the change in the new directory"), std::vector<std::string>{"new.json"});
  recorder.events.wait_for(1, "its event");

  // The same directory again stays watched; a failure keeps what was watched.
  ASSERT_TRUE(watcher->watch(moved));
  put(root / "file", "");
  EXPECT_EQ(watcher->watch(root / "file" / "history").error(), "Not a directory (os error 20)");
  put(moved / "again.json", "");
  EXPECT_EQ(recorder.changes.wait_for(2, "the change after watching it again").at(1), "again.json");
  EXPECT_EQ(recorder.events.wait_for(2, "its event").size(), 2u);
}

TEST_F(WatcherTest, ADirectoryThatCannotBeMadeFailsWithTheSystemsText) {
  put(root / "file", "");
  dir = root / "file" / "history";
  auto started = HistoryWatcher::start(runtime.executor(), dir, recorder, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tarnwick::dispatch
