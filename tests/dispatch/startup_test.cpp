/*
 * Runs the start-up of the embedded connection in a temporary home directory and checks what it
 * leaves in the application state, the emitted events, the diagnostics file and the history
 * watcher. Each test supplies a starter, a coroutine that yields a connection or an error, and the
 * fixture wraps it in an EmbeddedStart and blocks until the start-up task is done. That object
 * stays alive afterwards, so a test can ask it to start again on the same state.
 */
#include "dispatch/startup.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "connection/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/collected.hpp"
#include "support/described_connection.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::dispatch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The start-up task only asks the connection for its id.
std::shared_ptr<Connection> started() {
  return std::make_shared<test::DescribedConnection>("embedded", "Local", ConnectionKind::embedded);
}

class StartupEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override { seen.add(std::string(event) + " " + payload); }
  // The watcher's events come after run() has returned, so tests wait for a number of entries here
  // before they look at them.
  test::Collected<std::string> seen;
};

// Rewinds first because writing leaves the position at the end. The int keeps EOF distinct from a
// byte of value 0xFF.
std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string out;
  for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
  return out;
}

// Members are destroyed in reverse order: the start goes before the things it was given, and the
// runtime, declared first, outlives them all.
struct StartupTest : ::testing::Test {
  runtime::Runtime runtime{2};
  test::TempDir home;
  AppState state{home / ".tarnwick/config.toml", home / "workspace", home / "connections.json"};
  StartupEvents events;
  std::FILE* diagnostics = std::tmpfile();
  // Filled through the pointer passed in run(); it stays null when no watcher was started.
  std::unique_ptr<HistoryWatcher> watcher;

  std::unique_ptr<EmbeddedStart> start;

  void run(EmbeddedStarter starter) {
    HistoryWatcher::Options options;
    options.clock = runtime::Clock::scaled(0.01);
    start = std::make_unique<EmbeddedStart>(
        StartupParts{state, events, std::move(starter), options, diagnostics, &watcher});
    runtime.block_on(startup_task(*start));
  }
  // The watcher's shutdown is a coroutine and needs the runtime, so it is run here, before any
  // member is destroyed. After a failed start there is no watcher to shut down.
  ~StartupTest() override {
    if (watcher) runtime.block_on(watcher->shutdown());
    std::fclose(diagnostics);
  }
};

// The returned starter gives the same outcome at each call. Its coroutine reads the lambda's
// captures, so the starter must live until the coroutine ends, and seen_config must point to a
// path that lives as long.
EmbeddedStarter starting_with(Result<std::shared_ptr<Connection>> outcome, fs::path* seen_config = nullptr) {
  return [outcome, seen_config](fs::path config, fs::path) -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
    if (seen_config) *seen_config = config;
    co_return outcome;
  };
}

TEST_F(StartupTest, AStartedConnectionIsRegisteredActiveWatchedAndAnnounced) {
  fs::create_directories(home / ".tarnwick");
  fs::path seen_config;
  run(starting_with(started(), &seen_config));
  EXPECT_EQ(seen_config, home / ".tarnwick/config.toml");
  ASSERT_NE(state.active_connection(), nullptr);
  EXPECT_EQ(state.active_id(), "embedded");
  EXPECT_EQ(events.seen.items(), (std::vector<std::string>{"embedded:ready null"}));
  EXPECT_EQ(read_all(diagnostics), "");
  // The watcher runs on the history directory, which it created.
  ASSERT_NE(watcher, nullptr);
  // The stream is a temporary, so the file is closed and complete at the end of this statement.
  std::ofstream(home / ".tarnwick/history/s.json") << "{}";
  // Two events are awaited because embedded:ready is already the first; index 1 is the watcher's.
  EXPECT_EQ(events.seen.wait_for(2, "the watcher's event after a history write").at(1),
            "sessions:changed \"embedded\"");
}

TEST_F(StartupTest, TheWatchedHistoryIsTheOneInTheConfiguredDataDirectory) {
  const fs::path data = home / "data";
  fs::create_directories(home / ".tarnwick");
  std::ofstream(home / ".tarnwick/config.toml") << "default_provider = \"p\"\ndata_dir = \"" << data.string() << "\"\n";
  run(starting_with(started()));
  ASSERT_NE(watcher, nullptr) << read_all(diagnostics);
  fs::create_directories(data / "history");
  std::ofstream(data / "history/s.json") << "{}";
  EXPECT_EQ(events.seen.wait_for(2, "the watcher's event after a write under data_dir").at(1),
            "sessions:changed \"embedded\"");
  // With data_dir set, the default history directory must not even be created.
  EXPECT_FALSE(fs::exists(home / ".tarnwick/history"));
}

TEST_F(StartupTest, AFailedStartWritesOneLineRegistersNothingAndTellsWhy) {
  run(starting_with(std::unexpected(CoreError::config_error("bad toml at line 1"))));
  const std::string why = "embedded connection unavailable: Config error: bad toml at line 1";
  EXPECT_EQ(read_all(diagnostics), why + "\n");
  EXPECT_EQ(state.active_connection(), nullptr);
  EXPECT_EQ(watcher, nullptr);
  EXPECT_EQ(events.seen.items(), (std::vector<std::string>{"embedded:failed \"" + why + "\""}));
  // The state keeps the bare reason, without the prefix that the diagnostics line and the event
  // carry.
  EXPECT_EQ(state.embedded_failure(), "Config error: bad toml at line 1");
}

// After a failed start, a later one (a command's, once the file is mended)
// does all the start-up task would have done, and clears the reason.
TEST_F(StartupTest, ALaterStartAfterAFailureRegistersWatchesAndAnnounces) {
  fs::create_directories(home / ".tarnwick");
  // The starter holds this by reference, so setting it later changes what the same starter does at
  // its next call.
  bool works = false;
  run([&works](fs::path, fs::path) -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
    if (!works) co_return std::unexpected(CoreError::config_error("bad"));
    co_return started();
  });
  ASSERT_EQ(state.embedded_failure(), "Config error: bad");
  // ensure_started() has three results: an error when the attempt fails, true when this call
  // started the connection, and false when it was already running.
  EXPECT_EQ(runtime.block_on(start->ensure_started()),
            (std::expected<bool, std::string>(std::unexpected("embedded connection unavailable: Config error: bad"))));

  works = true;
  EXPECT_EQ(runtime.block_on(start->ensure_started()), (std::expected<bool, std::string>(true)));
  EXPECT_EQ(state.active_id(), "embedded");
  EXPECT_EQ(state.embedded_failure(), std::nullopt);
  EXPECT_EQ(events.seen.items().back(), "embedded:ready null");
  ASSERT_NE(watcher, nullptr);
  // Running already: nothing is started or announced again.
  EXPECT_EQ(runtime.block_on(start->ensure_started()), (std::expected<bool, std::string>(false)));
  // One event for each of the two failed attempts and one for the success; the last call added
  // none.
  EXPECT_EQ(events.seen.items().size(), 3u);
  // One line: the start-up task's.
  EXPECT_EQ(read_all(diagnostics), "embedded connection unavailable: Config error: bad\n");
}

TEST_F(StartupTest, AWatcherThatCannotStartStillLeavesTheAgentReady) {
  fs::create_directories(home / ".tarnwick");
  // A plain file at this path makes creating the directory fail with EEXIST, which is error 17 on
  // Linux.
  std::ofstream(home / ".tarnwick/history") << "a file where the directory belongs";
  run(starting_with(started()));
  EXPECT_EQ(read_all(diagnostics), "history watcher unavailable: File exists (os error 17)\n");
  EXPECT_EQ(state.active_id(), "embedded");
  EXPECT_EQ(events.seen.items(), (std::vector<std::string>{"embedded:ready null"}));
}

}  // namespace
}  // namespace tarnwick::dispatch
