// A process running turns is killed at random moments: the session must keep
// loading, and its lease must not block the next turn for longer than the
// lease rules allow (a dead holder of this host is taken over at once; a
// lease file caught half written counts as held for 10 s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "prompt_turn/driver_fixture.hpp"
#include "prompt_turn/session_lease.hpp"
#include "prompt_turn/spawned.hpp"
#include "session/lease.hpp"
#include "session/store.hpp"

namespace tarnwick::prompt_turn {
namespace {

using namespace std::chrono_literals;
using test::Json;

class CrashTest : public ::testing::Test, public test::DriverFixture {};

TEST_F(CrashTest, AKilledTurnLeavesALoadableSessionAndNoBlockingLease) {
  set_script([](const Json& body) {
    if (test::has_tool_result(body)) return test::streamed_reply("listed the files");
    return test::streamed_reply("", {{"c1", "list_dir", R"({"path": "."})"}, {"c2", "read_file", R"({"path": "a.txt"})"}});
  });
  const Uuid id = Uuid::new_v4();
  const auto lock = session::session_file_path(history_dir(), id, ".lock");
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int turns_done = 0;
  int young_unreadable = 0;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::Spawned runner(test::helper_program("tw_prompt_turn_turn_runner"), {path("").string(), id.to_string()});
    ASSERT_EQ(runner.read_line(), "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<>(0, 60'000)(random)));
    const int status = runner.stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the runner ended on its own";
    for (std::string line; !(line = runner.read_line()).empty();) {
      ASSERT_TRUE(line.starts_with("done ")) << line;
      EXPECT_TRUE(line.ends_with(" end_turn")) << line;
      ++turns_done;
    }

    if (std::filesystem::exists(session::session_file_path(history_dir(), id, ".json"))) {
      auto loaded = session::load_conversation(history_dir(), id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    }
    auto lease = SessionLease::acquire(history_dir(), id, id.to_string());
    if (!lease) {
      // Only a lease caught between its creation and its write may hold the
      // session, and only while it is young.
      ASSERT_TRUE(lease.error().is(CoreError::Kind::SessionLocked)) << lease.error().debug();
      ASSERT_EQ(lease.error().pid(), 0u);
      ASSERT_FALSE(session::lease_file_is_stale(lock, kUnreadableLeaseSecs));
      ++young_unreadable;
      timespec old{};
      ::clock_gettime(CLOCK_REALTIME, &old);
      old.tv_sec -= kUnreadableLeaseSecs + 1;
      const timespec times[2] = {old, old};
      ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
      lease = SessionLease::acquire(history_dir(), id, id.to_string());
      ASSERT_TRUE(lease.has_value()) << lease.error().debug();
    }
    lease->release();
  }
  std::printf("%d turns finished across the kills; %d kills left a lease half written\n", turns_done,
              young_unreadable);
}

}  // namespace
}  // namespace tarnwick::prompt_turn
