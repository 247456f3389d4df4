#include "dispatch/history_watcher.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "connection/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// Records what the watcher reports: the counted changes (by entry name) and
// the events it emits.
class Recorder final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }
  void change(std::string_view name) {
    std::lock_guard lock(mutex_);
    changes_.emplace_back(name);
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> wait_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Bounded, so a lost event fails here instead of stalling the suite.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; }))
        << "waited for " << count << " events";
    return events_;
  }
  std::vector<std::string> wait_changes(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return changes_.size() >= count; }))
        << "waited for " << count << " changes";
    return changes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> changes_;
};

struct WatcherTest : ::testing::Test {
  runtime::Runtime runtime{2};
  test::TempDir root;
  fs::path dir = root / "history";
  Recorder recorder;
  std::unique_ptr<HistoryWatcher> watcher;

  void start() {
    HistoryWatcher::Options options;
    options.clock = runtime::Clock::scaled(0.5);  // a 200 ms quiet period
    options.on_change = [this](std::string_view name) { recorder.change(name); };
    auto started = HistoryWatcher::start(runtime.executor(), dir, recorder, options);
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
  }
  ~WatcherTest() override {
    if (watcher) runtime.block_on(watcher->shutdown());
  }
};

TEST_F(WatcherTest, ABurstOfWritesGivesOneEventAndALaterWriteAnother) {
  start();  // the directory did not exist: it is created, then watched
  for (int i = 0; i < 20; ++i) put(dir / "s1.json", std::string(i, 'x'));
  auto first = recorder.wait_events(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), (std::pair<std::string, std::string>("sessions:changed", "\"embedded\"")));
  // inotify merges identical events still unread, so a burst counts as
  // however many changes reached the watcher; all came before the event.
  const std::size_t burst = recorder.wait_changes(1).size();
  put(dir / "s2.json", "later");
  auto events = recorder.wait_events(2);
  // Every change of the burst came before the first event; one more made the second.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_GE(recorder.wait_changes(burst + 1).size(), burst + 1);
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
  auto changes = recorder.wait_changes(1);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), "marker");
  recorder.wait_events(1);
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
