/*
 * Runs real shell commands through the tool and checks the text it returns. Many tests go from a
 * JSON argument string through call(), which blocks the test thread, to shown(), which folds
 * success and failure into one string; the time-limit tests use run() to pass their own options
 * and a scaled clock. Tests that act on a running command first wait in wait_for_groups() until
 * its process group is registered. That registry and the signal dispositions belong to the whole
 * process, so a test must leave both as it found them.
 */
#include "tools/execute_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/manual_clock.hpp"
#include "support/paths.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"
#include "platform/child_groups.hpp"

namespace tarnwick::tools {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Ignores SIGPIPE in this process while it lives, as many programs do: a
// child must not inherit that.
class IgnoreSigpipe {
 public:
  // The former disposition goes into previous_, so the destructor puts back whatever was there
  // before rather than the default.
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// The text the model would see for a failed call.
std::string shown(const Result<std::string>& result) {
  return result ? *result : "Error: " + result.error().display();
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Polls up to 5000 times with a 1 ms sleep, so it gives up after at least five seconds and returns
// false. The test is "at least count", so a leftover group would count too.
bool wait_for_groups(std::size_t count) {
  for (int i = 0; i < 5000; ++i) {
    if (platform::child_groups_for_testing().size() >= count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class ExecuteCommandTest : public ::testing::Test {
 protected:
  // The registry is checked at once, since a finished run must already have removed its group,
  // while the processes get up to five seconds to disappear. A group left here could also satisfy
  // wait_for_groups() too early in a later test.
  void TearDown() override {
    EXPECT_TRUE(platform::child_groups_for_testing().empty()) << "a group stayed registered";
    EXPECT_TRUE(test::wait_until_no_children(5s)) << "a child or zombie was left behind";
  }

  // Each call gets a fresh context, but its token is taken from the fixture. The cancellation test
  // relies on this: cancelling the fixture's token must reach the context already handed to a
  // running command.
  ToolContext context() const {
    ToolContext context;
    context.work_dir = dir.path().string();
    context.cwd = dir.path().string();
    context.cancel = cancel;
    return context;
  }

  Result<std::string> call(std::string arguments) {
    return runtime.block_on(tool.call(std::move(arguments), context()));
  }

  // dump() escapes quotes, line breaks and NUL bytes in the line. It throws on invalid UTF-8, so a
  // test that needs such bytes lets printf make them from octal escapes.
  Result<std::string> command(std::string line) {
    return call(nlohmann::json({{"command", std::move(line)}}).dump());
  }

  Result<std::string> run(std::string line, CommandOptions options) {
    return runtime.block_on(run_command(std::move(line), std::move(options)));
  }

  test::TempDir dir;
  runtime::CancellationToken cancel;
  ExecuteCommandTool tool;
  // Declared last and so destroyed first, while the tool, the token and the directory still exist.
  runtime::Runtime runtime{4};
};

TEST_F(ExecuteCommandTest, DefinitionAndDescriptor) {
  const auto definition = tool.definition();
  EXPECT_EQ(definition.name, "execute_command");
  EXPECT_EQ(definition.type, "function");
  EXPECT_EQ(definition.description,
            "Execute a shell command (e.g., ls, pwd, echo). Use this for listing directories and "
            "running system commands. Commands are killed after 120 seconds and output is "
            "truncated at 64 KiB per stream.");
  // The schema is compared as text, so member order counts: "type", "properties", "required" is
  // not alphabetical and needs a JSON type that keeps insertion order.
  EXPECT_EQ(definition.parameters.dump(),
            R"({"type":"object","properties":{"command":{"type":"string","description":)"
            R"("The shell command to execute"}},"required":["command"]})");
  EXPECT_EQ(tool.descriptor(), (ToolDescriptor{false, true, ToolKind::Execute}));
}

TEST_F(ExecuteCommandTest, ArgumentsThatCannotBeRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `command`"},
      {R"({"command":"true","command":"true"})", "duplicate field `command`"},
      {"", "EOF while parsing a value"},
      {R"({"command":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [arguments, reason] : cases) {
    auto result = call(arguments);
    ASSERT_FALSE(result) << arguments;
    EXPECT_TRUE(result.error().is(CoreError::Kind::ParseError)) << arguments;
    EXPECT_TRUE(result.error().text().starts_with("failed to parse arguments: " + reason))
        << result.error().text();
  }
  EXPECT_EQ(shown(call(R"({"command":"printf ok","other":[1]})")), "ok");
}

TEST_F(ExecuteCommandTest, OutcomesByExitAndStream) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // Success returns standard output alone and drops standard error; failure returns both. Death by
  // a signal counts as failure, with no mention of the signal. In the octal printf case, byte 0xFF
  // is invalid anywhere and the final 0xC3 starts a sequence that is not finished, so each becomes
  // U+FFFD, the bytes EF BF BD. The command with the NUL is built with its length, 8, since a C
  // string would end after "echo a".
  const std::vector<Case> cases = {
      {"printf 'hi\\n'; printf 'ignored' >&2", "hi\n"},
      {"printf 'only stderr' >&2", ""},
      {"", ""},
      {"exit 1", "Error: Tool execution error: Command failed:\nStdout: \nStderr: "},
      {"printf out; printf err >&2; exit 7",
       "Error: Tool execution error: Command failed:\nStdout: out\nStderr: err"},
      {"printf before; kill -KILL $$", "Error: Tool execution error: Command failed:\nStdout: before\nStderr: "},
      {"printf 'a\\377b\\303'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"cat; printf done", "done"},  // stdin is the null device: no wait for input
      {std::string("echo a\0b", 8),
       "Error: Tool execution error: Failed to execute command: nul byte found in provided data"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(command(c.line)), c.expected) << c.line;
}

TEST_F(ExecuteCommandTest, RunsInTheSessionDirectory) {
  std::filesystem::create_directory(dir / "sub");
  auto inside = context();
  inside.cwd = (dir / "sub").string();
  auto result = runtime.block_on(tool.call(R"({"command":"pwd"})", inside));
  EXPECT_EQ(shown(result), std::filesystem::canonical(dir / "sub").string() + "\n");

  auto missing = context();
  missing.cwd = (dir / "gone").string();
  EXPECT_EQ(shown(runtime.block_on(tool.call(R"({"command":"pwd"})", missing))),
            "Error: Tool execution error: Failed to execute command: No such file or directory "
            "(os error 2)");
}

// A short description instead of a 64 KiB diff when two long texts differ.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // The four-iterator form stops at the end of the shorter text. If one text is a prefix of the
  // other, `at` equals the shorter size, which substr() accepts and answers with an empty string.
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(a - actual.begin());
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << ": " << ::testing::PrintToString(actual.substr(at, 40)) << " against "
         << ::testing::PrintToString(expected.substr(at, 40));
}

TEST_F(ExecuteCommandTest, OutputCapAtExactlyTheLimitAndOneByteMore) {
  // The note depends on reaching the cap, not on losing data: 65535 bytes come back bare, while
  // exactly 65536 bytes already carry it although nothing was cut.
  const std::string note = "\n[output truncated at 65536 bytes]\n";
  const std::string full = repeat('a', 65536);
  struct Case {
    std::size_t bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {65535, repeat('a', 65535)},
      {65536, full + note},
      {65537, full + note},
      {1'000'000, full + note},
  };
  for (const auto& c : cases) {
    // The writer may meet the closed pipe; the shell's own status is 0.
    auto line = fmt::format("head -c {} /dev/zero | tr '\\000' a; true", c.bytes);
    EXPECT_TRUE(same_text(shown(command(line)), c.expected)) << c.bytes;
  }
  // Standard error is capped on its own.
  EXPECT_TRUE(same_text(shown(command("head -c 70000 /dev/zero | tr '\\000' e >&2; exit 3")),
                        "Error: Tool execution error: Command failed:\nStdout: \nStderr: " +
                            repeat('e', 65536) + note));
}

TEST_F(ExecuteCommandTest, WritingPastTheCapMeetsABrokenPipe) {
  IgnoreSigpipe ignored;
  // Without our end closed at the cap, `yes` would run until the time-out;
  // with SIGPIPE ignored in the child it would also complain on stderr.
  std::string lines;
  // Each "y\n" is two bytes, so 32768 of them fill the cap of 65536 exactly.
  for (int i = 0; i < 65536 / 2; ++i) lines += "y\n";
  EXPECT_TRUE(same_text(shown(command("yes")),
                        "Error: Tool execution error: Command failed:\nStdout: " + lines +
                            "\n[output truncated at 65536 bytes]\n\nStderr: "));
  // The pipe inside the command ends the same way.
  EXPECT_EQ(shown(command("yes | head -n 1")), "y\n");
}

// With SIGCHLD ignored the kernel reaps children itself, so the run cannot
// learn how its child ended.
TEST_F(ExecuteCommandTest, ALostExitStatusIsReported) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  auto result = command("printf x");
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(shown(result),
            "Error: Tool execution error: Failed to wait for command: No child processes (os error "
            "10)");
}

// The background process keeps the pipes open after the shell exits, so the
// run ends only at the time-out, which must kill that grandchild too.
TEST_F(ExecuteCommandTest, TimeOutKillsTheWholeGroup) {
  CommandOptions options;
  options.cwd = dir.path().string();
  options.timeout = 120s;
  options.clock = runtime::Clock::scaled(0.002);  // 120 s of the command's time in 240 ms
  auto result = run("sleep 1000 & echo $!; printf partial >&2", options);
  ASSERT_FALSE(result);
  const std::string text = result.error().text();
  const std::string head = "Command timed out after 120s and was killed.\nStdout: ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // One newline comes from echo and one from the message, hence two before "Stderr:". Output
  // printed before the time-out is kept.
  EXPECT_TRUE(text.ends_with("\n\nStderr: partial")) << text;
  const pid_t grandchild = std::stoi(text.substr(head.size()));
  EXPECT_TRUE(test::wait_until_dead(grandchild, 5s)) << "the background sleep survived";
}

TEST_F(ExecuteCommandTest, TimeLimitIsWrittenAsADuration) {
  // The message quotes the configured limit, not the real time spent: at a scale of 0.01, 1500 ms
  // pass in 15 ms and still read "1.5s".
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {1500ms, "1.5s"}, {250ms, "250ms"}, {2s, "2s"}};
  for (const auto& [limit, written] : cases) {
    CommandOptions options;
    options.timeout = std::chrono::duration_cast<runtime::Clock::duration>(limit);
    options.clock = runtime::Clock::scaled(0.01);
    auto result = run("sleep 1000", options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "Command timed out after " + written + " and was killed.\nStdout: \nStderr: ");
  }
}

TEST_F(ExecuteCommandTest, CancellingTheTurnKillsTheGroup) {
  // The test thread is blocked inside command(), so the cancel comes from here, and only once the
  // group is registered.
  std::thread canceller([this] {
    ASSERT_TRUE(wait_for_groups(1));
    cancel.cancel();
  });
  auto result = command("sleep 1000 & sleep 1000");
  canceller.join();
  EXPECT_EQ(shown(result), "Error: Tool execution error: Command cancelled.");
  // A token cancelled before the call never lets the command finish.
  EXPECT_EQ(shown(command("printf late")), "Error: Tool execution error: Command cancelled.");
}

// The race's time runs out once the command's group is there, on a clock
// moved by hand: a slow start cannot end the race before the command runs.
TEST_F(ExecuteCommandTest, AbandonedRunKillsItsGroup) {
  // Written by the spy thread and read only after join(), which orders the two. It stays 0 if no
  // group appeared.
  pid_t group = 0;
  test::ManualClock race_clock;
  std::thread spy([&group, &race_clock] {
    if (wait_for_groups(1)) group = platform::child_groups_for_testing().front();
    // The advance must follow the sleep that with_timeout() sets on this clock, so that the 300 ms
    // count towards it.
    race_clock.wait_for_sleeps(1);
    race_clock.advance(300ms);
  });
  auto outcome = runtime.block_on([](ExecuteCommandTool* tool, ToolContext context, runtime::Clock clock)
                                      -> asio::awaitable<runtime::Raced<Result<std::string>>> {
    co_return co_await runtime::with_timeout(clock, 300ms,
                                             tool->call(R"({"command":"sleep 1000 & sleep 1000"})", context));
  }(&tool, context(), race_clock.clock()));
  spy.join();
  ASSERT_FALSE(outcome);
  // The outer result belongs to the race and the inner one to the tool, so this is the race giving
  // up, not the command's own time limit.
  EXPECT_EQ(outcome.error(), runtime::Interrupted::timed_out);
  ASSERT_GT(group, 0);
  EXPECT_TRUE(test::wait_until_group_gone(group, 5s));
}

TEST_F(ExecuteCommandTest, ConcurrentCommandsEachSeeEndOfFile) {
  // A long command runs alongside; none of the short ones may wait for it.
  runtime::TaskGroup group(runtime.executor());
  runtime::CancellationToken stop_long;
  auto long_context = context();
  long_context.cancel = stop_long;
  auto long_run = group.spawn(tool.call(R"({"command":"sleep 30"})", long_context));
  ASSERT_TRUE(wait_for_groups(1));
  // A pipe reports end of file only once each copy of its write end is closed, so a copy inherited
  // by another command would hold back a result until that command ended.
  std::vector<runtime::JoinHandle<Result<std::string>>> short_runs;
  for (int i = 0; i < 16; ++i) {
    short_runs.push_back(
        group.spawn(tool.call(fmt::format(R"({{"command":"echo {}"}})", i), context())));
  }
  for (int i = 0; i < 16; ++i) {
    auto joined = runtime.block_on(short_runs[i].join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(shown(*joined), fmt::format("{}\n", i));
  }
  EXPECT_EQ(platform::child_groups_for_testing().size(), 1u) << "the long command ended early";
  stop_long.cancel();
  auto long_result = runtime.block_on(long_run.join());
  EXPECT_EQ(shown(*long_result), "Error: Tool execution error: Command cancelled.");
}

TEST_F(ExecuteCommandTest, KillAllEndsEveryRunningCommand) {
  runtime::TaskGroup group(runtime.executor());
  std::vector<runtime::JoinHandle<Result<std::string>>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(group.spawn(tool.call(R"({"command":"sleep 1000 & sleep 1000"})", context())));
  }
  // All three must be registered before the kill; a command started after it would sleep on until
  // its time limit.
  ASSERT_TRUE(wait_for_groups(3));
  const auto groups = platform::child_groups_for_testing();
  platform::kill_child_groups();
  for (auto& run : runs) {
    auto joined = runtime.block_on(run.join());
    ASSERT_TRUE(joined);
    // The runs were not cancelled: each sees its shell die by a signal and reports an ordinary
    // failure.
    EXPECT_EQ(shown(*joined), "Error: Tool execution error: Command failed:\nStdout: \nStderr: ");
  }
  for (pid_t g : groups) EXPECT_TRUE(test::wait_until_group_gone(g, 5s)) << g;
}

// The program's termination hook: SIGINT, SIGTERM or SIGHUP first kill every
// child's process group, a shell command's and a server's alike, then end
// the program with that signal.
TEST_F(ExecuteCommandTest, TerminationSignalsKillEveryChildGroupFirst) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto outcome = runtime.block_on([](int signal) -> asio::awaitable<std::pair<std::vector<pid_t>, Result<platform::ExitStatus>>> {
      platform::SpawnOptions options;
      options.program = (test::binary_dir() / "tests/tools/tw_shell_probe").string();
      options.stderr_mode = platform::Stdio::inherit;
      auto probe = platform::ChildProcess::spawn(co_await asio::this_coro::executor, options);
      EXPECT_TRUE(probe);
      auto out = probe->take_stdout();
      std::string text;
      std::array<char, 64> chunk;
      // A read may split a line, so the text is collected until two newlines are in. Waiting for
      // both also means that the groups have been announced before the signal is sent. An early
      // end of output leaves the loop and shows up in the size check after the run.
      while (std::count(text.begin(), text.end(), '\n') < 2) {
        auto got = co_await out->read_some(chunk);
        if (!got || *got == 0) break;
        text.append(chunk.data(), *got);
      }
      std::vector<pid_t> groups;
      // For "12\n345\n" the newlines are at 2 and 6, giving 12 and 345; the search from 7 finds
      // nothing and stops. A tail without a newline is not parsed.
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        groups.push_back(std::stoi(text.substr(at, end - at)));
      EXPECT_TRUE(probe->kill(signal));
      co_return std::pair{groups, co_await probe->wait()};
    }(signal));
    ASSERT_EQ(outcome.first.size(), 2u) << "signal " << signal;
    ASSERT_TRUE(outcome.second);
    // The probe must die of the very signal it was sent, not exit with a code of its own.
    EXPECT_EQ(outcome.second->signal(), signal);
    for (pid_t group : outcome.first)
      EXPECT_TRUE(test::wait_until_group_gone(group, 5s)) << "signal " << signal << ", group " << group;
  }
}

}  // namespace
}  // namespace tarnwick::tools
