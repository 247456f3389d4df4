/*
 * Checks lease files from their JSON text through staleness, atomic replacement and release, and
 * then the host identity that decides whose lease it is. The first tests work in this process on
 * files in a temporary directory. Cases that need another process id, or an identity computed
 * anew, run in a child process: start_probe sets up its environment and execs the probe,
 * probe_output collects what it prints, and identity_of adds what the id file holds afterwards.
 * That order matters, since the id file may be written by the probe itself.
 */
#include "session/lease.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "session/host_identity.hpp"
#include "session/child.hpp"
#include "session/fixtures.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "text/unicode.hpp"

namespace tarnwick::session {
namespace {

using test::read_file;
using test::write_file;

// ---- lease records

TEST(LeaseInfo, WritesAndReadsTheGoldenFile) {
  // The pid is the largest a u32 can hold, and the quotes in the host name must be escaped to
  // survive the round trip.
  const LeaseInfo lease{4294967295u, "build-host \"7\"", test::at("2025-06-30T12:00:00.5Z"),
                        test::at("2025-06-30T11:59:58.000001Z")};
  EXPECT_EQ(lease.to_json(), test::golden("lease.lock"));
  EXPECT_EQ(LeaseInfo::from_json(test::golden("lease.lock")).value(), lease);
}

TEST(LeaseInfo, ReadsLenientFormsAndRejectsBadOnes) {
  // An array gives the fields by position. 02:00 at offset +02:00 is 00:00Z, so both times compare
  // equal to midnight UTC.
  const LeaseInfo positional =
      LeaseInfo::from_json(R"([7, "h", "2025-01-01T02:00:00+02:00", "2025-01-01T00:00:00Z"])").value();
  EXPECT_EQ(positional, (LeaseInfo{7, "h", test::at("2025-01-01T00:00:00Z"), test::at("2025-01-01T00:00:00Z")}));
  // Keys may come in any order, the unknown `x` is skipped with its nested value, and neither pid
  // 0 nor an empty host name is refused.
  EXPECT_EQ(LeaseInfo::from_json(R"({"x":[{}],"process_start":"2025-01-01T00:00:00Z","pid":0,"hostname":"",)"
                                 R"("acquired_at":"2025-01-01T00:00:00Z"})")
                .value()
                .pid,
            0u);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Columns count from 1 and point at the last character read. In the first case the digits fill
  // columns 8 to 17, so the overflow is reported at 17; a repeated key is reported at its closing
  // quote, before its value is read.
  const Case cases[] = {
      {R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"pid":1,"acquired_at":"2025-01-01T00:00:00Z"})", "missing field `hostname` at line 1 column 46"},
      {R"({"pid":1,"pid":2})", "duplicate field `pid` at line 1 column 14"},
      {R"("lease")", R"(invalid type: string "lease", expected struct LeaseInfo at line 1 column 7)"},
  };
  for (const Case& c : cases) {
    auto read = LeaseInfo::from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.message);
  }
}

// ---- staleness

timespec plus(timespec t, long long seconds, long nanos) {
  t.tv_sec += seconds;
  t.tv_nsec += nanos;
  // One carry is enough as long as `nanos` is less than a second either way: 999,999,999 + 1
  // becomes one more second and 0 nanoseconds, and 0 - 1 becomes one second less and 999,999,999.
  if (t.tv_nsec >= 1'000'000'000) t.tv_sec += 1, t.tv_nsec -= 1'000'000'000;
  if (t.tv_nsec < 0) t.tv_sec -= 1, t.tv_nsec += 1'000'000'000;
  return t;
}

void set_mtime(const std::filesystem::path& path, timespec when) {
  const timespec times[2] = {when, when};
  // A failed assertion returns from this helper only; the calling test is marked failed but runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LeaseStaleness, ComparesTheAgeToTheNanosecond) {
  test::TempDir dir;
  const auto lease = dir / "s.lock";
  write_file(lease, "{}");
  // With the nanoseconds at their maximum, one more carries into the seconds, so a comparison that
  // looked at either part alone would go wrong.
  const timespec modified{1'700'000'000, 999'999'999};
  set_mtime(lease, modified);

  // The limit itself is still fresh: a lease is stale only once its age exceeds 1800 seconds, here
  // by a single nanosecond.
  EXPECT_FALSE(lease_file_is_stale(lease, 1800, plus(modified, 1800, 0)));
  EXPECT_TRUE(lease_file_is_stale(lease, 1800, plus(modified, 1800, 1)));
  EXPECT_FALSE(lease_file_is_stale(lease, 1800, plus(modified, 0, -1))) << "modified in the future";
  // A limit of 0 follows the same rule, so age 0 is fresh and one nanosecond is stale.
  EXPECT_FALSE(lease_file_is_stale(lease, 0, modified));
  EXPECT_TRUE(lease_file_is_stale(lease, 0, plus(modified, 0, 1)));
  // The largest limit must not wrap when it is compared, as it would if it were turned into
  // nanoseconds in 64 bits.
  EXPECT_FALSE(lease_file_is_stale(lease, UINT64_MAX, plus(modified, 1'000'000'000, 0)));
  // A lease file that does not exist counts as stale, not as an error.
  EXPECT_TRUE(lease_file_is_stale(dir / "missing.lock", 1800, modified));
}

TEST(LeaseStaleness, UsesTheClock) {
  test::TempDir dir;
  const auto lease = dir / "s.lock";
  write_file(lease, "{}");
  EXPECT_FALSE(lease_file_is_stale(lease, 1800));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // One second past the limit is enough, because time passing before the check only makes the file
  // older.
  set_mtime(lease, plus(now, -1801, 0));
  EXPECT_TRUE(lease_file_is_stale(lease, 1800));
  // An hour ahead of the clock gives a negative age, which stays fresh even with limit 0, where
  // the smallest positive age would be stale.
  set_mtime(lease, plus(now, 3600, 0));
  EXPECT_FALSE(lease_file_is_stale(lease, 0));
}

// ---- atomic writes, as the lease is replaced (a unique temporary name)

TEST(WriteAtomically, ReplacesTheTargetWhole) {
  test::TempDir dir;
  const auto target = dir / "s.lock";
  ASSERT_TRUE(platform::replace_file(target, "first", {}).has_value());
  ASSERT_TRUE(platform::replace_file(target, "second", {}).has_value());
  EXPECT_EQ(read_file(target), "second");
  // The single name left shows that neither write leaves its temporary file behind.
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"s.lock"});
}

TEST(WriteAtomically, FailuresAreIoErrorsAndRemoveTheTemporaryFile) {
  test::TempDir dir;
  auto missing = platform::replace_file(dir / "no-such-dir" / "s.lock", "x", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(CoreError::Kind::IoError));
  // The missing parent directory is not created on the way.
  EXPECT_TRUE(test::names_in(dir.path()).empty());

  // A directory in the target's place makes the rename fail after the write.
  std::filesystem::create_directories(dir / "s.lock" / "inside");
  // The name pattern below expects the target's name, this process's id and a random version 4
  // UUID, which keeps writers in different processes and repeated writes in one process apart.
  auto blocked = platform::replace_file(dir / "s.lock", "lease", {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(CoreError::Kind::IoError));
  // The rename names the temporary file it tried.
  EXPECT_TRUE(std::regex_search(blocked.error().display(),
                                std::regex(R"(s\.lock\.)" + std::to_string(::getpid()) +
                                           R"(\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)")))
      << blocked.error().display();
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"s.lock"});
}

// ---- release

std::string lease_of(std::uint32_t pid, const std::string& host) {
  // Both times are simply the moment of the call, not the real process start, so the tests below
  // expect release to match on pid and host without the start time.
  return LeaseInfo{pid, host, now_utc(), now_utc()}.to_json();
}

TEST(ReleaseLease, RemovesOnlyThisProcesssOwnLease) {
  test::TempDir dir;
  const auto lease = dir / "s.lock";
  const std::string& host = host_identity().host;
  const auto self = static_cast<std::uint32_t>(::getpid());

  // Each of these must stay: the right host with another pid, the right pid with another host,
  // text that does not parse, and an empty file. Both pid and host have to match, since a pid
  // means nothing on another machine.
  const std::string survivors[] = {lease_of(self + 1, host), lease_of(self, host + "x"), "not a lease", ""};
  for (const std::string& content : survivors) {
    write_file(lease, content);
    release_lease(lease);
    EXPECT_TRUE(std::filesystem::exists(lease)) << content;
  }
  write_file(lease, lease_of(self, host));
  release_lease(lease);
  EXPECT_FALSE(std::filesystem::exists(lease));
  release_lease(lease);  // missing: nothing to do, no failure
}

TEST(ReleaseLease, AnotherProcessLeavesTheHoldersLease) {
  test::TempDir dir;
  const auto lease = dir / "s.lock";
  write_file(lease, lease_of(static_cast<std::uint32_t>(::getpid()), host_identity().host));

  // The child has its own pid but the same host, so only the pid tells the two leases apart. It
  // reports by returning text, because a failed expectation inside the child would not reach this
  // process's test result.
  const auto other = test::run_in_child([&] {
    release_lease(lease);
    // The child's own lease on another session goes.
    write_file(dir / "t.lock", lease_of(static_cast<std::uint32_t>(::getpid()), host_identity().host));
    release_lease(dir / "t.lock");
    return std::string(std::filesystem::exists(dir / "t.lock") ? "kept own" : "released own");
  });
  EXPECT_EQ(other.output, "released own");
  EXPECT_TRUE(std::filesystem::exists(lease));
  release_lease(lease);
  EXPECT_FALSE(std::filesystem::exists(lease));
}

// ---- host identity, one fresh process per case

struct Probe {
  std::optional<std::string> host_name;  // nullopt: the system call fails
  // Passed on as TMPDIR even when empty, so an empty value is set rather than unset.
  std::string tmpdir;
  std::filesystem::path cwd = ".";
  int gate = -1;  // when set, the probe waits for this pipe to close
};

// Starts tw_session_host_probe, which prints its host identity text.
std::unique_ptr<test::Child> start_probe(const Probe& probe, int close_in_child = -1) {
  // Found before the fork: the child of a threaded process only execs.
  const std::string program = (test::binary_dir() / "tests/session/tw_session_host_probe").string();
  return std::make_unique<test::Child>([&](int report) {
    // A probe that kept its copy of the gate's write end would hold its own standard input open
    // and wait forever.
    if (close_in_child >= 0) ::close(close_in_child);
    std::string name = probe.host_name ? "--host-name=" + *probe.host_name : "--host-name-fails";
    std::string gate = "--gate";
    // Without a gate the third entry is null and ends the argument list early.
    char* argv[] = {const_cast<char*>(program.c_str()), name.data(), probe.gate >= 0 ? gate.data() : nullptr, nullptr};
    ::setenv("TMPDIR", probe.tmpdir.c_str(), 1);
    // The probe prints to standard output, which becomes the report pipe. Exit codes 126 for
    // failed setup and 127 for a failed exec differ from the probe's own 0 and 2.
    if (::chdir(probe.cwd.c_str()) != 0 || ::dup2(report, STDOUT_FILENO) < 0) ::_exit(126);
    if (probe.gate >= 0 && ::dup2(probe.gate, STDIN_FILENO) < 0) ::_exit(126);
    ::execv(program.c_str(), argv);
    ::_exit(127);
  });
}

std::string probe_output(test::Child& child) {
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(child.report_fd(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  // The status is taken after end of file, when all output has been read. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  const int status = child.stop(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  return output;
}

struct Identity {
  std::string host;
  std::string id_file;  // content after the probe ran; "<none>" when absent
};

Identity identity_of(std::optional<std::string> host_name, const std::filesystem::path& tmpdir) {
  auto child = start_probe({std::move(host_name), tmpdir.native()});
  const std::string host = probe_output(*child);
  const auto id_file = tmpdir / "tarnwick-host-id";
  return {host, std::filesystem::exists(id_file) ? read_file(id_file) : "<none>"};
}

const std::regex kGenerated(R"(host-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

TEST(HostIdentity, UsesTheTrimmedHostName) {
  test::TempDir tmp;
  // The bytes E3 80 80 are U+3000, the ideographic space, so trimming must know Unicode white
  // space and not just ASCII.
  const Identity identity = identity_of(" \tbuild-host\xE3\x80\x80\n", tmp.path());
  EXPECT_EQ(identity.host, "build-host");
  // A usable host name must not create the id file.
  EXPECT_EQ(identity.id_file, "<none>");
}

TEST(HostIdentity, UnusableHostNamesFallBackToOneSharedIdFile) {
  // In turn: the call fails, the name is empty, it is only white space (E2 80 83 is U+2003), and
  // it is not UTF-8, where the byte FF cannot occur.
  const std::optional<std::string> unusable[] = {std::nullopt, "", " \n\xE2\x80\x83", "bad\xFFname"};
  for (const auto& name : unusable) {
    // A new directory for each name, or the id file of the previous case would answer for this
    // one.
    test::TempDir tmp;
    const Identity first = identity_of(name, tmp.path());
    EXPECT_TRUE(std::regex_match(first.host, kGenerated)) << first.host;
    EXPECT_EQ(first.id_file, first.host);
    // A second process with the same failing name agrees.
    EXPECT_EQ(identity_of(name, tmp.path()).host, first.host);
  }
}

TEST(HostIdentity, ReadsAnExistingIdFileTrimmed) {
  test::TempDir tmp;
  write_file(tmp / "tarnwick-host-id", "  shared-box \n");
  EXPECT_EQ(identity_of(std::nullopt, tmp.path()).host, "shared-box");
}

TEST(HostIdentity, AnEmptyIdFileIsNotReplacedSoEachProcessHasItsOwn) {
  test::TempDir tmp;
  write_file(tmp / "tarnwick-host-id", "");
  const Identity first = identity_of(std::nullopt, tmp.path());
  const Identity second = identity_of(std::nullopt, tmp.path());
  // Both processes find the file but no id in it, so each makes up its own and leaves the file
  // empty.
  EXPECT_TRUE(std::regex_match(first.host, kGenerated));
  EXPECT_TRUE(std::regex_match(second.host, kGenerated));
  EXPECT_NE(first.host, second.host);
  EXPECT_EQ(second.id_file, "");
}

TEST(HostIdentity, AnEmptyTmpdirIsTakenAsTheWorkingDirectory) {
  test::TempDir tmp;
  auto child = start_probe({std::nullopt, "", tmp.path()});
  const std::string host = probe_output(*child);
  EXPECT_TRUE(std::regex_match(host, kGenerated)) << host;
  // The relative result shows up in the directory the probe was started in, not in the system's
  // usual temporary directory.
  EXPECT_EQ(read_file(tmp / "tarnwick-host-id"), host);
}

// Processes starting together must agree: none may read the id file before
// its creator has written it.
TEST(HostIdentity, ProcessesRacingToCreateTheIdFileAgree) {
  for (int round = 0; round < 6; ++round) {
    test::TempDir tmp;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::unique_ptr<test::Child>> probes;
    // The parent keeps the write end open until all 16 probes have started, so early ones block on
    // the read instead of running ahead.
    for (int i = 0; i < 16; ++i) probes.push_back(start_probe({std::nullopt, tmp.path().native(), ".", gate[0]}, gate[1]));
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for all at once
    std::set<std::string> hosts;
    for (auto& probe : probes) hosts.insert(probe_output(*probe));
    // The set folds equal answers together, so one process that saw a missing, empty or
    // half-written file would add a second element.
    EXPECT_EQ(hosts, std::set<std::string>{read_file(tmp / "tarnwick-host-id")}) << "round " << round;
  }
}

TEST(HostIdentity, IsComputedOnceWithTheRealHostName) {
  const ProcessIdentity& first = host_identity();
  // Equal addresses show that the second call returns the same stored object rather than an equal
  // copy.
  EXPECT_EQ(&first, &host_identity());
  EXPECT_LE(first.process_start, now_utc());
  // Zero filling and passing one byte less keep the name terminated even if the system cuts it
  // short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && !text::trim(name).empty()) {
    EXPECT_EQ(first.host, std::string(text::trim(name)));
  }
}

}  // namespace
}  // namespace tarnwick::session
