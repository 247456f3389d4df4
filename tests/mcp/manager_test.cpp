// Starting every configured server at once: order, failures that stay with
// their server, paging, the start time-out and servers without tools.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mcp_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::mcp::testing {
namespace {

using namespace std::chrono_literals;
using ManagerTest = McpTest;

TEST_F(ManagerTest, StartsAllAtOnceAndReportsInNameOrder) {
  test::TempDir dir;
  const auto hang = dir.path() / "hang";
  // The hang file must exist before the servers start, since its presence is what keeps d from
  // answering.
  std::ofstream(hang) << "";
  auto zero = scripted_stdio();
  zero.tool_timeout_secs = 0;
  auto silent = scripted_stdio({"--hang-if", hang.string()});
  // 60 s of start time-out pass in 6 s.
  auto started = start({{"b", scripted_stdio()},
                        {"a", scripted_stdio({"--page-size", "3"})},
                        {"d", silent},
                        {"c", zero}},
                       runtime::Clock::scaled(0.1));
  ASSERT_EQ(started.states.size(), 4u);
  EXPECT_EQ(started.states[0].name, "a");
  EXPECT_EQ(started.states[1].name, "b");
  EXPECT_TRUE(started.states[0].connected);
  EXPECT_TRUE(started.states[1].connected);
  EXPECT_EQ(started.states[0].tool_count, 8u);  // three pages
  // The whole record is compared: c is refused for its settings, yet still listed with its
  // command, unconnected and with no tools.
  EXPECT_EQ(started.states[2], (McpServerState{
                                   "c", "stdio", "node", std::nullopt, false, 0,
                                   "Config error: MCP server 'c' has tool_timeout_secs = 0; it must be at least 1"}));
  // The message states the limit on the unscaled clock, 60s, though only about 6 s of real time
  // pass.
  EXPECT_EQ(started.states[3].error, "MCP server 'd' did not start within 60s");
  EXPECT_FALSE(started.states[3].connected);

  // a's tools in listing order, then b's.
  ASSERT_EQ(started.handlers.size(), 16u);
  // The listing order is not alphabetical, and a lists in pages of three while b is given no page
  // size, so a match shows that paging keeps the order. Index 8 is b__echo, since 8 % 8 is 0.
  const char* order[] = {"echo", "boom", "slow", "mixed", "blob", "empty", "noisy", "expire"};
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(started.handlers[i]->name(), std::string(i < 8 ? "a__" : "b__") + order[i % 8]);
  }
  EXPECT_EQ(call(*started.handlers[8], R"({"text": "b"})").value(), R"(echo: {"text":"b"})");

  // Only a and b still run.
  started = {};
  // Dropping the result ends a and b; the wait also fails if the timed-out d was left running.
  EXPECT_TRUE(test::wait_until_no_children(5s));
}

TEST_F(ManagerTest, AServerWithoutToolsIsConnectedAndLetGoAtOnce) {
  auto started = start({{"none", scripted_stdio({"--no-tools"})}});
  EXPECT_EQ(started.states[0],
            (McpServerState{"none", "stdio", "node", std::nullopt, true, 0, std::nullopt}));
  EXPECT_TRUE(started.handlers.empty());
  // The result is still held here, so the server's exit cannot come from letting go of it.
  EXPECT_TRUE(test::wait_until_no_children(5s));
  EXPECT_TRUE(started.current_states()[0].connected);  // the record as it stood

  EXPECT_TRUE(start({}).states.empty());
}

TEST_F(ManagerTest, AServerWithCommandAndUrlIsReachedOverHttpButReportedAsStdio) {
  HttpPeer server(runtime.executor(), scripted_script(), {}, true);
  auto both = http_config(server.url());
  both.command = "/nonexistent/never-started";
  auto started = start({{"both", both}});
  // Eight tools can only have come over HTTP, as the command does not exist; the record still
  // shows the command and leaves the URL empty.
  EXPECT_EQ(started.states[0], (McpServerState{"both", "stdio", "/nonexistent/never-started",
                                               std::nullopt, true, 8, std::nullopt}));
  EXPECT_EQ(call(*find(started, "both__echo"), "").value(), "echo: null");
}

}  // namespace
}  // namespace tarnwick::mcp::testing
