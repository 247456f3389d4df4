// The session lease: the takeover table, release, and several processes
// racing for one stale lease.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_env.hpp"
#include "prompt_turn/session_lease.hpp"
#include "prompt_turn/spawned.hpp"
#include "session/host_identity.hpp"
#include "session/lease.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::prompt_turn {
namespace {

using session::LeaseInfo;

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream is a temporary, so the file is written out and closed before this returns; a
// set_age() that follows is not undone by a late flush.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Moves the access and modification times back by this many seconds. Call it after the last write,
// since writing sets the modification time to now.
void set_age(const std::filesystem::path& path, int seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= seconds;
  const timespec times[2] = {now, now};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whatever pid is given, the recorded start is this test process's own and the recorded time is
// now. A lease is therefore made old only through set_age() on its file.
std::string lease_of(std::uint32_t pid, std::string host) {
  const auto& self = session::host_identity();
  return LeaseInfo{pid, std::move(host), now_utc(), self.process_start}.to_json();
}

// A lease whose holder recorded `start` seconds since 1970 as its start.
std::string lease_started(std::uint32_t pid, std::string host, std::int64_t start) {
  return LeaseInfo{pid, std::move(host), now_utc(), *UtcDateTime::from_unix(start, 0)}.to_json();
}

// A pid that named a process of this host a moment ago and names none now.
std::uint32_t dead_pid() {
  // The child leaves through _exit so that it runs none of the test program's exit handlers. The
  // wait matters too: until it is reaped, an exited child still occupies its pid.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// Content that does not parse as a lease gives false, as does the right pid with another host.
bool names_this_process(const std::filesystem::path& path) {
  auto lease = LeaseInfo::from_json(read_file(path));
  return lease && lease->pid == static_cast<std::uint32_t>(::getpid()) &&
         lease->hostname == session::host_identity().host;
}

// Each case prepares one lock file, tries to take the lease and checks either the refusal or the
// new lease and its release.
TEST(SessionLease, TakesRefreshesOrRefusesByTheHolder) {
  const std::string self_host = session::host_identity().host;
  const auto self_pid = static_cast<std::uint32_t>(::getpid());
  const auto parent_pid = static_cast<std::uint32_t>(::getppid());
  const std::int64_t parent_start = platform::process_start_seconds(static_cast<int>(parent_pid)).value();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no lease file
    int age;
    bool taken;
    // These defaults serve the cases that are taken, where they are not looked at. A refusal over
    // unreadable content reports pid 0 and the host "unknown".
    std::uint32_t locked_pid = 0;
    std::string locked_host;
  };
  // The ages sit one second either side of a limit: a lease of another host is refused at 1799 s
  // and taken at 1801 s, and unreadable content is refused at 9 s and taken at 11 s. For a holder
  // on this host the process decides instead, so a live one is refused even at 5000 s.
  const Case cases[] = {
      {"no lease", std::nullopt, 0, true},
      {"this process", lease_of(self_pid, self_host), 0, true},
      {"a dead process of this host", lease_of(dead_pid(), self_host), 0, true},
      {"a live process of this host", lease_of(parent_pid, self_host), 5000, false, parent_pid, self_host},
      {"a live process, recorded at its start", lease_started(parent_pid, self_host, parent_start), 0, false,
       parent_pid, self_host},
      // The process now under that pid started an hour after the holder did.
      {"a later life of the holder's pid", lease_started(parent_pid, self_host, parent_start - 3600), 0, true},
      {"pid 0 of this host", lease_of(0, self_host), 0, true},
      {"this pid on another host", lease_of(self_pid, "elsewhere"), 0, false, self_pid, "elsewhere"},
      {"another host, 1799 s old", lease_of(4242, "elsewhere"), 1799, false, 4242, "elsewhere"},
      {"another host, 1801 s old", lease_of(4242, "elsewhere"), 1801, true},
      {"not a lease, 9 s old", "not a lease", 9, false, 0, "unknown"},
      {"not a lease, 11 s old", "not a lease", 11, true},
      {"an empty file, 9 s old", "", 9, false, 0, "unknown"},
      {"an empty file, 11 s old", "", 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::tarnwick::test::TempDir dir;
    // A new directory and id for each case keep one case's lock file from reaching the next.
    const Uuid id = Uuid::new_v4();
    const auto path = session::session_file_path(dir.path(), id, ".lock");
    if (c.content) {
      write_file(path, *c.content);
      set_age(path, c.age);
    }
    auto lease = SessionLease::acquire(dir.path(), id, "the-session");
    if (!c.taken) {
      ASSERT_FALSE(lease.has_value());
      ASSERT_TRUE(lease.error().is(CoreError::Kind::SessionLocked)) << lease.error().debug();
      // The error carries the text passed as the third argument, not the Uuid.
      EXPECT_EQ(lease.error().session_id(), "the-session");
      EXPECT_EQ(lease.error().pid(), c.locked_pid);
      EXPECT_EQ(lease.error().host(), c.locked_host);
      EXPECT_EQ(read_file(path), *c.content) << "a refused lease is left as it was";
      continue;
    }
    ASSERT_TRUE(lease.has_value()) << lease.error().debug();
    EXPECT_TRUE(names_this_process(path));
    const std::string bytes = read_file(path);
    // The opening brace is at offset 0, so a line feed at offset 1 means the first member starts
    // on its own line.
    EXPECT_EQ(bytes.find('\n'), 1u) << "pretty JSON, two-space indentation";
    EXPECT_NE(bytes.back(), '\n');
    lease->release();
    EXPECT_FALSE(std::filesystem::exists(path));
    // No temporary file of a replacement is left beside it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(SessionLease, ReleasesOnlyItsOwnLeaseAndOnEveryPath) {
  ::tarnwick::test::TempDir dir;
  const Uuid id = Uuid::new_v4();
  const auto path = session::session_file_path(dir.path(), id, ".lock");
  {
    auto lease = SessionLease::acquire(dir.path(), id, "s");
    ASSERT_TRUE(lease.has_value());
    // The moved-from object is still in scope here. The file must survive the move, and at the end
    // of the block it goes when the destructors run.
    SessionLease moved = std::move(*lease);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "released by the destructor";

  auto lease = SessionLease::acquire(dir.path(), id, "s");
  ASSERT_TRUE(lease.has_value());
  const std::string other = lease_of(4242, "elsewhere");
  write_file(path, other);  // taken over from elsewhere meanwhile
  // The file now names another holder, so release() has to leave it in place, byte for byte.
  lease->release();
  EXPECT_EQ(read_file(path), other);
}

TEST(SessionLease, AFileThatCannotBeCreatedIsAnIoError) {
  ::tarnwick::test::TempDir dir;
  // The directory does not exist, so creation fails for a reason other than a lease already being
  // there, and must not be reported as a locked session.
  auto lease = SessionLease::acquire(dir.path() / "missing", Uuid::new_v4(), "s");
  ASSERT_FALSE(lease.has_value());
  EXPECT_TRUE(lease.error().is(CoreError::Kind::IoError)) << lease.error().debug();
}

// Several processes find one stale lease at once; exactly one takes it over,
// and every other one is refused naming the winner.
TEST(SessionLease, OneOfSeveralRacingProcessesTakesOverAStaleLease) {
  constexpr int kRacers = 6;
  constexpr int kRounds = 12;
  const std::string self_host = session::host_identity().host;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::tarnwick::test::TempDir dir;
    const Uuid id = Uuid::new_v4();
    const std::string id_text = id.to_string();
    const auto path = session::session_file_path(dir.path(), id, ".lock");
    // Twelve rounds go through the four starting states three times each. A dead holder on this
    // host is stale at once, while the foreign lease and the cut-off JSON have to be aged past
    // their limits first.
    switch (round % 4) {
      case 0: write_file(path, lease_of(dead_pid(), self_host)); break;
      case 1: write_file(path, lease_of(4242, "elsewhere")); set_age(path, 4000); break;
      case 2: write_file(path, "{\"pid\": 12"); set_age(path, 60); break;
      case 3: break;  // no lease yet: exclusive creation decides
    }

    std::vector<std::unique_ptr<test::Spawned>> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.push_back(std::make_unique<test::Spawned>(test::helper_program("tw_prompt_turn_lease_racer"),
                                                       std::vector<std::string>{dir.path().string(), id_text}));
    }
    // All racers are started before the first "go", so the cost of starting a process does not
    // spread out their attempts.
    for (auto& racer : racers) racer->write_line("go");
    std::vector<std::string> outcomes;
    pid_t winner = -1;
    // Every outcome is read before any input is closed. The winner holds its lease until its input
    // ends, so no slower racer can find the lease already released and win as well.
    for (auto& racer : racers) {
      outcomes.push_back(racer->read_line());
      if (outcomes.back() == "won") winner = racer->pid();
    }
    const auto won = std::count(outcomes.begin(), outcomes.end(), "won");
    ASSERT_EQ(won, 1) << ::testing::PrintToString(outcomes);
    // A second pass is needed because the winner's pid may only be known once the last outcome has
    // been read.
    for (const std::string& outcome : outcomes) {
      if (outcome != "won") EXPECT_EQ(outcome, "locked " + std::to_string(winner) + " " + self_host);
    }
    for (auto& racer : racers) {
      racer->close_input();
      // No signal is sent: the racer ends by itself when its input does, which lets it release the
      // lease. A killed one would leave the file behind.
      const int status = racer->stop(0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the winner released it";
  }
}

}  // namespace
}  // namespace tarnwick::prompt_turn
