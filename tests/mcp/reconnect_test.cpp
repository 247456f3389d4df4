// Servers that die, hang or stay away: the call that meets the death, the one
// reconnect, the pause after a failed one, and the time-outs around them.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp_fixture.hpp"
#include "runtime/task_group.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::mcp::testing {
namespace {

using namespace std::chrono_literals;
using ReconnectTest = McpTest;

// Every time-out four times shorter: the 30 s pause lasts 7.5 s, the 60 s
// reconnect limit 15 s, long enough for Node to start a server on a machine
// busy with the rest of the suite.
const runtime::Clock kFast = runtime::Clock::scaled(0.25);

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

pid_t server_pid(const McpToolHandler& handler) {
  return handler.client()->server_pid_for_testing().value();
}

TEST_F(ReconnectTest, AServerKilledMidCallFailsThatCallAndTheNextOneReconnects) {
  auto started = start({{"everything", everything_stdio()}});
  auto slow = find(started, "everything__trigger-long-running-operation");
  auto echo = find(started, "everything__echo");
  const pid_t first = server_pid(*echo);

  runtime::TaskGroup group(runtime.executor());
  auto pending = group.spawn(slow->call(R"({"duration": 10, "steps": 10})", tools::ToolContext{}));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto failed = runtime.block_on(pending.join());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().display(),
            "Tool execution error: MCP tool 'trigger-long-running-operation' on 'everything' "
            "failed: connection closed: the server was killed by signal 9");
  auto now = started.current_states()[0];
  EXPECT_FALSE(now.connected);
  EXPECT_EQ(now.error, "connection closed: the server was killed by signal 9");
  EXPECT_EQ(now.tool_count, started.states[0].tool_count);

  EXPECT_EQ(call(*echo, R"({"message": "back"})").value(), "Echo: back");
  EXPECT_NE(server_pid(*echo), first);
  now = started.current_states()[0];
  EXPECT_TRUE(now.connected);
  EXPECT_FALSE(now.error.has_value());
  EXPECT_FALSE(test::find_process(first).has_value());  // killed and reaped

  const pid_t second = server_pid(*echo);
  started = {};
  echo.reset();
  slow.reset();
  EXPECT_TRUE(test::wait_until_group_gone(second, 5s));
  EXPECT_TRUE(test::wait_until_no_children(5s));
}

TEST_F(ReconnectTest, AFailedReconnectIsNotRetriedForThirtySeconds) {
  test::TempDir dir;
  const auto wrapper = dir.path() / "server.sh";
  const auto starts = dir.path() / "starts";
  const std::string script = fmt::format("#!/bin/sh\nexec node '{}' --count-file '{}'\n",
                                         scripted_script(), starts.string());
  auto write_wrapper = [&] {
    std::ofstream(wrapper) << script;
    ::chmod(wrapper.c_str(), 0755);
  };
  write_wrapper();
  McpServerConfig config;
  config.command = wrapper.string();
  auto started = start({{"s", config}}, kFast);
  auto echo = find(started, "s__echo");
  ASSERT_EQ(call(*echo, "").value(), "echo: null");

  ::kill(server_pid(*echo), SIGKILL);
  std::filesystem::remove(wrapper);
  closed(*echo);
  const std::string text =
      "Tool execution error: MCP server 's' closed its connection and reconnecting failed: MCP "
      "spawn 's' failed: No such file or directory (os error 2)";
  EXPECT_EQ(call(*echo, "").error().display(), text);
  // Within the pause the stored failure answers at once, even though the
  // command could start again now.
  write_wrapper();
  EXPECT_EQ(call(*echo, "").error().display(), text);
  EXPECT_EQ(started.current_states()[0].error,
            "MCP server 's' closed its connection and reconnecting failed: MCP spawn 's' failed: "
            "No such file or directory (os error 2)");
  EXPECT_EQ(lines_in(starts), 1u);
  std::this_thread::sleep_for(kFast.real(std::chrono::seconds(30)) + 50ms);
  EXPECT_EQ(call(*echo, "").value(), "echo: null");
  EXPECT_EQ(lines_in(starts), 2u);
}

TEST_F(ReconnectTest, AHangingReconnectGivesUpAfterSixtySecondsUnlessTheToolTimeOutIsShorter) {
  test::TempDir dir;
  const auto hang = dir.path() / "hang";
  auto config = scripted_stdio({"--hang-if", hang.string()});
  auto short_limit = config;
  short_limit.tool_timeout_secs = 30;
  auto started = start({{"long", config}, {"short", short_limit}}, kFast);
  auto long_echo = find(started, "long__echo");
  auto short_echo = find(started, "short__echo");
  std::ofstream(hang) << "";  // every server started from now on hangs

  ::kill(server_pid(*long_echo), SIGKILL);
  closed(*long_echo);
  EXPECT_EQ(call(*long_echo, "").error().display(),
            "Tool execution error: MCP server 'long' closed its connection and reconnecting "
            "failed: Tool execution error: did not come back within 60s");

  const pid_t short_pid = server_pid(*short_echo);
  ::kill(short_pid, SIGKILL);
  closed(*short_echo);
  EXPECT_EQ(call(*short_echo, "").error().display(),
            "Tool execution error: MCP tool 'echo' on 'short' did not finish within 30s");
  // No failure was stored: the next call tries again at once, and succeeds.
  std::filesystem::remove(hang);
  EXPECT_EQ(call(*short_echo, "").value(), "echo: null");
  // The abandoned reconnects left no hanging server behind.
  started = {};
  long_echo.reset();
  short_echo.reset();
  EXPECT_TRUE(test::wait_until_no_children(5s));
}

TEST_F(ReconnectTest, CallsThatFindTheSessionClosedShareOneReconnect) {
  test::TempDir dir;
  const auto starts = dir.path() / "starts";
  auto started = start({{"s", scripted_stdio({"--count-file", starts.string()})}});
  auto echo = find(started, "s__echo");
  ::kill(server_pid(*echo), SIGKILL);
  closed(*echo);
  runtime::TaskGroup group(runtime.executor());
  std::vector<runtime::JoinHandle<Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(group.spawn(echo->call("", tools::ToolContext{})));
  for (auto& handle : calls) EXPECT_EQ(runtime.block_on(handle.join())->value(), "echo: null");
  EXPECT_EQ(lines_in(starts), 2u);
}

TEST_F(ReconnectTest, ToolTimeOutAndTurnCancellationEndOnlyTheirCall) {
  auto config = scripted_stdio();
  config.tool_timeout_secs = 5;
  auto started = start({{"s", config}}, kFast);
  auto slow = find(started, "s__slow");
  // The calls last far longer than the 1.25 s the limit takes on the fast
  // clock, so that only the limit or the cancellation can end them; the
  // server is killed with its sleeps at the end.
  EXPECT_EQ(call(*slow, R"({"ms": 600000})").error().display(),
            "Tool execution error: MCP tool 'slow' on 's' did not finish within 5s");
  runtime::CancellationToken turn;
  runtime::TaskGroup group(runtime.executor());
  auto cancelled = group.spawn(slow->call(R"({"ms": 600000})", tools::ToolContext{.cancel = turn}));
  std::this_thread::sleep_for(10ms);
  turn.cancel();
  EXPECT_EQ(runtime.block_on(cancelled.join())->error().display(),
            "Tool execution error: MCP tool 'slow' on 's' was cancelled");
  // The session is unharmed.
  EXPECT_EQ(call(*find(started, "s__echo"), "").value(), "echo: null");
  EXPECT_TRUE(started.current_states()[0].connected);
}

}  // namespace
}  // namespace tarnwick::mcp::testing
