/*
 * Starts real child processes, mainly through sh, and checks their output, exit status, signals,
 * descriptors, process groups and reaping. Tests that need only the outcome pass SpawnOptions to
 * run(), which spawns the child, reads its pipes to the end and then waits for it. Tests that act
 * on a living child use ChildProcess directly in a coroutine driven by block_on. After each test
 * TearDown requires that no child or zombie is left, so whatever a test starts it must also end or
 * drop.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "platform/reaper.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  return options;
}

awaitable<std::string> read_all(PipeReader reader) {
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    auto got = co_await reader.read_some(chunk);
    // A read error ends the loop just as end of file does, so the caller gets the text up to that
    // point and cannot tell the two apart.
    if (!got || *got == 0) co_return text;
    text.append(chunk.data(), *got);
  }
}

struct Finished {
  std::string out;
  std::string err;
  // Starts as an error, so a test that checks the status fails unless a wait really stored a
  // result.
  Result<ExitStatus> status = std::unexpected(CoreError::other("not run"));
};

// Runs the child to its end: both output pipes to end of file, then its exit.
awaitable<Finished> run(SpawnOptions options) {
  Finished finished;
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
  if (!child) {
    finished.status = std::unexpected(child.error());
    co_return finished;
  }
  if (auto out = child->take_stdout()) finished.out = co_await read_all(std::move(*out));
  // Read only after stdout has ended. A script must therefore not write more to stderr than a pipe
  // holds while its stdout is open, or child and reader would wait for each other.
  if (auto err = child->take_stderr()) finished.err = co_await read_all(std::move(*err));
  // Comes last because a child blocked on a full pipe would never exit if nobody read from it.
  finished.status = co_await child->wait();
  co_return finished;
}

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Given some time because a dropped child is reaped in the background, after the test body may
    // have ended.
    EXPECT_TRUE(test::wait_until_no_children(5s)) << "a child or zombie was left behind";
  }
  runtime::Runtime runtime{4};
};

TEST_F(ProcessTest, OutputStreamsAndExitCode) {
  auto done = runtime.block_on(run(shell("printf out; printf err >&2; exit 3")));
  EXPECT_EQ(done.out, "out");
  EXPECT_EQ(done.err, "err");
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.status->code(), 3);
  EXPECT_FALSE(done.status->success());
}

TEST_F(ProcessTest, EndedBySignal) {
  // $$ is the shell's own process id. A child ended by a signal has no exit code, so code() is
  // empty.
  auto done = runtime.block_on(run(shell("kill -TERM $$")));
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.status->signal(), SIGTERM);
  EXPECT_EQ(done.status->code(), std::nullopt);
}

TEST_F(ProcessTest, StdinPipeCarriesBytesBothWays) {
  auto done = runtime.block_on([]() -> awaitable<Finished> {
    auto options = shell("cat");
    options.stdin_mode = Stdio::pipe;
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(child);
    auto in = child->take_stdin();
    EXPECT_FALSE(child->take_stdin()) << "a pipe is handed out once";
    // More than a pipe holds, so the write must wait for the reader.
    std::string message(300'000, 'x');
    message += "\n";
    Finished finished;
    runtime::TaskGroup writers(co_await asio::this_coro::executor);
    // Writing runs beside reading. Were it awaited first, cat would fill its stdout pipe, stop
    // reading its stdin, and both sides would stand still. Pipe and message are parameters and not
    // captures, because the lambda object is gone before the coroutine ends.
    auto written = writers.spawn([](PipeWriter in, std::string message) -> awaitable<Result<void>> {
      auto result = co_await in.write_all(message);
      // cat ends only when its stdin does; without this the read of its stdout would never finish.
      in.close();
      co_return result;
    }(std::move(*in), message));
    finished.out = co_await read_all(std::move(*child->take_stdout()));
    EXPECT_TRUE(co_await written.join());
    finished.status = co_await child->wait();
    EXPECT_EQ(finished.out, message);
    co_return finished;
  }());
  ASSERT_TRUE(done.status);
  EXPECT_TRUE(done.status->success());
}

TEST_F(ProcessTest, WriteToAChildThatClosedItsStdinIsAnErrorNotASignal) {
  runtime.block_on([]() -> awaitable<void> {
    auto options = shell("exec 0<&-; printf ready; sleep 30");
    options.stdin_mode = Stdio::pipe;
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(child);
    auto out = child->take_stdout();
    std::array<char, 8> ready;
    // Waits for the five bytes of "ready", which the shell prints after it has closed its stdin. A
    // write before that could land in the pipe's buffer and succeed.
    EXPECT_EQ(*co_await out->read_some(ready), 5u);
    auto in = child->take_stdin();
    auto written = co_await in->write_all(std::string_view("hello"));
    EXPECT_FALSE(written);
    const auto* failure = written ? nullptr : written.error().find_source<IoFailure>();
    // The failure has to arrive as an error with the system's code. With SIGPIPE at its default
    // the write would have ended the test process itself.
    EXPECT_TRUE(failure != nullptr && failure->code() == std::errc::broken_pipe);
    EXPECT_TRUE(child->kill(SIGKILL));
    EXPECT_EQ((co_await child->wait())->signal(), SIGKILL);
  }());
}

TEST_F(ProcessTest, WorkingDirectoryEnvironmentAndSearchPath) {
  test::TempDir dir;
  // The last command gives the exit status, so success shows that PATH is set although env does
  // not name it.
  auto options = shell("pwd; printf '%s|%s' \"$TW_SPAWN_A\" \"$TW_SPAWN_B\"; test -n \"$PATH\"");
  options.cwd = dir.path().string();
  // TW_SPAWN_B is listed twice and the later entry wins, which gives "one|two".
  options.env = {{"TW_SPAWN_A", "one"}, {"TW_SPAWN_B", "x"}, {"TW_SPAWN_B", "two"}};
  auto done = runtime.block_on(run(options));
  ASSERT_TRUE(done.status);
  EXPECT_TRUE(done.status->success()) << done.err;
  EXPECT_EQ(done.out, dir.path().string() + "\none|two");
}

TEST_F(ProcessTest, SpawnFailuresCarryTheSystemText) {
  struct Case {
    const char* name;
    SpawnOptions options;
    const char* text;
  };
  auto missing_dir = shell("true");
  missing_dir.cwd = "/nonexistent/tarnwick-dir";
  SpawnOptions missing_program;
  missing_program.program = "tarnwick-no-such-program";
  // The length 8 is passed explicitly so that the NUL and the "b" after it belong to the string;
  // without it the text would stop at "a".
  auto nul_in_argument = shell(std::string("echo a\0b", 8));
  auto nul_in_env = shell("true");
  nul_in_env.env = {{"A", std::string("x\0y", 3)}};
  auto bad_env_name = shell("true");
  bad_env_name.env = {{"A=B", "x"}};
  const std::vector<Case> cases = {
      {"missing working directory", missing_dir, "No such file or directory (os error 2)"},
      {"missing program", missing_program, "No such file or directory (os error 2)"},
      {"NUL in an argument", nul_in_argument, "nul byte found in provided data"},
      {"NUL in the environment", nul_in_env, "nul byte found in provided data"},
      {"= in a variable name", bad_env_name,
       "environment variable name: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto done = runtime.block_on(run(c.options));
    ASSERT_FALSE(done.status) << c.name;
    ASSERT_TRUE(done.status.error().is(CoreError::Kind::IoError)) << c.name;
    // The error itself is an IoError that wraps the cause, and the expected text is that of the
    // cause.
    EXPECT_EQ(done.status.error().source()->display(), c.text) << c.name;
  }
}

TEST_F(ProcessTest, NullStreamsAndInheritedNothingElse) {
  // A descriptor some other code opened without close-on-exec.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  // ls is given the shell's process id, so it lists the shell's descriptors and not its own, which
  // would include the directory it is reading. Only 0, 1 and 2 may appear. Stdin was not
  // configured and is expected to be /dev/null as well.
  auto options = shell("ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/2");
  options.stderr_mode = Stdio::null;
  auto done = runtime.block_on(run(options));
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.out, "0\n1\n2\n/dev/null\n/dev/null\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // What this process ignores or blocks must not reach the child.
  struct sigaction ignore {}, previous_pipe {}, previous_usr1 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous_pipe);
  ::sigaction(SIGUSR1, &ignore, &previous_usr1);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
  // The spawn runs on a runtime thread, and threads inherit the mask of the
  // thread that starts them.
  runtime::Runtime local(1);
  // Only this thread gets its old mask back. The runtime's thread was started before and keeps
  // SIGUSR2 blocked, which is the state the spawn has to cope with.
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  SpawnOptions options;  // no shell: it blocks signals of its own around a fork
  options.program = "grep";
  // grep reads the status of its own process, which is the child itself. Signal n is bit n - 1 in
  // these masks, so 32 and 33 give 0x80000000 + 0x100000000 = 0x180000000. An inherited SIGUSR1,
  // number 10, would add 0x200.
  options.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  auto done = local.block_on(run(options));
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::sigaction(SIGUSR1, &previous_usr1, nullptr);
  // glibc's spawn leaves its two internal real-time signals (32 and 33)
  // ignored; every standard signal is at its default.
  EXPECT_EQ(done.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

TEST_F(ProcessTest, BrokenPipeInsideTheChildEnds) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // head exits after one line while yes goes on writing. The pipeline's status is that of head, so
  // success alone proves little; the empty stderr checked below shows that SIGPIPE was not still
  // ignored in the child.
  auto done = runtime.block_on(run(shell("yes | head -n 1")));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(done.status);
  EXPECT_TRUE(done.status->success());
  EXPECT_EQ(done.out, "y\n");
  EXPECT_EQ(done.err, "") << "yes died of SIGPIPE rather than reporting EPIPE";
}

TEST_F(ProcessTest, ProcessGroupOnlyWhenAsked) {
  runtime.block_on([]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto options = shell("sleep 30");
    auto plain = ChildProcess::spawn(executor, options);
    options.new_process_group = true;
    auto leader = ChildProcess::spawn(executor, options);
    EXPECT_TRUE(plain && leader);
    EXPECT_EQ(plain->process_group(), std::nullopt);
    // Without the option the child stays in the group of the test process, so a signal to that
    // group would reach both.
    EXPECT_EQ(::getpgid(plain->pid()), ::getpgrp());
    EXPECT_EQ(leader->process_group(), leader->pid());
    EXPECT_EQ(::getpgid(leader->pid()), leader->pid());
    EXPECT_TRUE(leader->kill_group(SIGKILL));
    EXPECT_EQ((co_await leader->wait())->signal(), SIGKILL);
    EXPECT_TRUE(plain->kill(SIGTERM));
    EXPECT_EQ((co_await plain->wait())->signal(), SIGTERM);
    // Once reaped, kill reaches nobody and reports nothing.
    EXPECT_TRUE(plain->kill(SIGKILL));
  }());
}

// A group is registered from its start until its leader is reaped, and is
// never signalled after that: its id may have been given to another group.
// Each way a leader is reaped (its wait, the drop of an unreaped child, the
// reaper thread) takes the group out of the registry.
TEST_F(ProcessTest, ChildGroupsAreRegisteredUntilTheirLeaderIsReaped) {
  runtime.block_on([]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto options = shell("exit 3");
    options.new_process_group = true;
    auto exits = ChildProcess::spawn(executor, options);
    auto plain = ChildProcess::spawn(executor, shell("exit 0"));
    // The shell ignores SIGTERM, so a drop that sent only that signal would leave it alive.
    options = shell("trap '' TERM; sleep 30");
    options.new_process_group = true;
    auto dropped = ChildProcess::spawn(executor, options);
    EXPECT_TRUE(exits && plain && dropped);
    std::vector<pid_t> both = {exits->pid(), dropped->pid()};
    // The registry's list is compared in ascending order, and process ids can wrap around, so a
    // child started later may have the smaller one. The plain child has no group of its own and is
    // not expected in the list.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(child_groups_for_testing(), both);
    EXPECT_EQ((co_await exits->wait())->code(), 3);
    EXPECT_EQ(child_groups_for_testing(), std::vector<pid_t>{dropped->pid()});
    EXPECT_TRUE(exits->kill_group(SIGKILL)) << "a reaped leader's group is left alone";
    EXPECT_TRUE((co_await plain->wait())->success());
    // Taken now because the child is moved away and destroyed on the next line.
    const pid_t group = dropped->pid();
    { auto gone = std::move(*dropped); }
    EXPECT_TRUE(test::wait_until_group_gone(group, 5s));
  }());
  // Has to precede the last check: the group leaves the registry when its leader is reaped, which
  // may be after the coroutine has returned.
  EXPECT_TRUE(test::wait_until_no_children(5s));
  EXPECT_TRUE(child_groups_for_testing().empty());
}

// A wrapper that exits leaves its server behind in its group; with
// `group_ends_with_leader` the rest of the group goes when the leader is
// reaped, killed while the group id is still ours.
TEST_F(ProcessTest, AGroupEndsWithItsLeaderWhenAsked) {
  for (bool ends : {false, true}) {
    // The background sleep gets /dev/null for its output. Holding the shell's pipes, it would keep
    // run() from seeing end of file for 1000 seconds. $! is its process id, which the test reads
    // from stdout.
    auto options = shell("sleep 1000 >/dev/null 2>&1 & echo $!");
    options.new_process_group = true;
    options.group_ends_with_leader = ends;
    auto done = runtime.block_on(run(options));
    ASSERT_TRUE(done.status);
    EXPECT_TRUE(done.status->success());
    const pid_t server = std::stoi(done.out);
    auto entry = test::find_process(server);
    if (ends) {
      EXPECT_TRUE(test::wait_until_dead(server, 5s));
    } else {
      // A zombie still has an entry in the process table, so finding one is not enough to show
      // that the server lives.
      ASSERT_TRUE(entry && entry->state != 'Z') << "the server died with its wrapper";
      ::kill(server, SIGKILL);
      EXPECT_TRUE(test::wait_until_dead(server, 5s));
    }
    EXPECT_TRUE(child_groups_for_testing().empty());
  }
}

TEST_F(ProcessTest, CancelledWaitLeavesTheChildRunning) {
  runtime.block_on([]() -> awaitable<void> {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, shell("sleep 30"));
    EXPECT_TRUE(child);
    runtime::CancellationToken token;
    token.cancel();
    // The token is cancelled before the wait begins, so the wait is interrupted although the child
    // is still running.
    auto cancelled = co_await runtime::until_cancelled(token, child->wait());
    EXPECT_EQ(cancelled.error(), runtime::Interrupted::cancelled);
    auto timed_out = co_await runtime::with_timeout(runtime::Clock(), 20ms, child->wait());
    EXPECT_EQ(timed_out.error(), runtime::Interrupted::timed_out);
    // An empty value means that the child has not exited yet: neither interrupted wait ended or
    // reaped it.
    EXPECT_EQ(*child->try_wait(), std::nullopt);
    EXPECT_TRUE(child->kill(SIGKILL));
    // Waiting again after an interrupted wait still delivers the real exit status, and
    // exit_status() keeps it afterwards.
    EXPECT_EQ((co_await child->wait())->signal(), SIGKILL);
    EXPECT_EQ(child->exit_status()->signal(), SIGKILL);
  }());
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  // The address of pid is a parameter, and the child is a local of this coroutine, so it is
  // dropped unwaited when the coroutine ends.
  runtime.block_on([](pid_t* pid) -> awaitable<void> {
    // A child that ignores SIGTERM and holds both pipes: only SIGKILL ends it.
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor,
                                     shell("trap '' TERM; sleep 30"));
    EXPECT_TRUE(child);
    *pid = child->pid();
  }(&pid));
  // Waited for first, since the two checks below hold only once the killed child has been reaped.
  EXPECT_TRUE(test::wait_until_no_children(5s));
  EXPECT_EQ(test::find_process(pid), std::nullopt);
  EXPECT_EQ(children_awaiting_reaper_for_testing(), 0u);
}

TEST_F(ProcessTest, ManyChildrenAtOnceEachSeeEndOfFileWhileALongOneRuns) {
  // A long-lived child started first; if it held a copy of any later pipe's
  // write end, that reader would never see end of file before it exits.
  runtime::TaskGroup group(runtime.executor());
  std::vector<runtime::JoinHandle<Finished>> runs;
  // With exec the sleep replaces the shell, so the process id stored below is that of the sleep
  // itself.
  auto long_one = shell("exec sleep 30");
  // Its own group lets the test end it by process id later, when the child object is out of reach
  // inside the coroutine.
  long_one.new_process_group = true;
  pid_t long_pid = 0;
  auto holder = group.spawn([](SpawnOptions options, pid_t* pid) -> awaitable<Finished> {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
    *pid = child->pid();
    co_return co_await [](ChildProcess child) -> awaitable<Finished> {
      Finished finished;
      finished.out = co_await read_all(std::move(*child.take_stdout()));
      finished.status = co_await child.wait();
      co_return finished;
    }(std::move(*child));
  }(long_one, &long_pid));
  // All 24 are started before any is joined, so their pipes can be open at the same time.
  for (int i = 0; i < 24; ++i) runs.push_back(group.spawn(run(shell("echo " + std::to_string(i)))));
  runtime.block_on([](std::vector<runtime::JoinHandle<Finished>>& runs) -> awaitable<void> {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      auto done = co_await runs[i].join();
      EXPECT_TRUE(done);
      // Each child printed its own index, so a mix-up between the pipes of two children would show
      // here.
      EXPECT_EQ(done->out, std::to_string(i) + "\n");
    }
  }(runs));
  ASSERT_NE(long_pid, 0);
  auto entry = test::find_process(long_pid);
  ASSERT_TRUE(entry) << "the long child ended before the short ones were done";
  // Still running and not a zombie, so the short children's readers reached end of file during its
  // lifetime and not because of its end.
  EXPECT_NE(entry->state, 'Z');
  EXPECT_TRUE(signal_process_group(long_pid, SIGKILL));
  auto long_done = runtime.block_on(holder.join());
  EXPECT_EQ(long_done->status->signal(), SIGKILL);
}

}  // namespace
}  // namespace tarnwick::platform
