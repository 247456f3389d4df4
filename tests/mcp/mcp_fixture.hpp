// A runtime, a context and short ways to start servers and call their tools.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "mcp/manager.hpp"
#include "mcp_peers.hpp"
#include "runtime/runtime.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::mcp::testing {

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = peers_unavailable()) GTEST_FAIL() << *why;
  }

  McpContext context(runtime::Clock clock = {}) { return {runtime.executor(), clock, {}}; }

  McpStartResult start(std::map<std::string, McpServerConfig> servers, runtime::Clock clock = {}) {
    return runtime.block_on(McpManager::start_all(std::move(servers), context(clock)));
  }

  static std::shared_ptr<McpToolHandler> find(const McpStartResult& started, const std::string& name) {
    for (const auto& handler : started.handlers) {
      if (handler->name() == name) return handler;
    }
    throw std::runtime_error("no tool " + name);
  }

  Result<std::string> call(const McpToolHandler& handler, std::string arguments) {
    return runtime.block_on(handler.call(std::move(arguments), tools::ToolContext{}));
  }

  // Returns once the server's current connection has closed (after a kill:
  // the next call then finds it closed and reconnects).
  void closed(const McpToolHandler& handler) {
    runtime.block_on(handler.client()->session_closed_for_testing());
  }

  runtime::Runtime runtime{4};
};

}  // namespace tarnwick::mcp::testing
