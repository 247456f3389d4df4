// McpManager: starts the configured MCP servers while an agent runtime is
// built, and reports how each start went.
//
// Every server of the `mcp_servers` map starts at once, each bounded by its
// own start time-out (60 seconds); one server's failure never stops another
// or the runtime. A started server's tools become McpToolHandlers sharing its
// McpClient; the manager keeps nothing: a server lives as long as its
// handlers, so one that listed no tools is disconnected at once. The tool
// list is read once per start; nothing reconnects or relists later but a
// handler's own call (client.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/mcp_server_config.hpp"
#include "errors/core_error.hpp"
#include "mcp/server_state.hpp"
#include "mcp/session.hpp"
#include "mcp/tool_handler.hpp"
#include "runtime/clock.hpp"

namespace tarnwick::mcp {

// How long one server's connect and listing may take at start-up.
inline constexpr std::chrono::seconds kStartTimeout{60};

struct McpStartResult {
  // All servers' handlers: servers in name order, each server's tools in its
  // listing order.
  std::vector<std::shared_ptr<McpToolHandler>> handlers;
  // One record per configured server, in name order, as the starts ended.
  std::vector<McpServerState> states;
  // Each record's client while its handlers keep it (empty for a server that
  // did not start).
  std::vector<std::weak_ptr<McpClient>> clients;

  // What the agent runtime keeps to report the servers: the records as
  // they stand whenever it is read (server_state.hpp).
  McpServerStatuses statuses() const { return McpServerStatuses(states, clients); }
  std::vector<McpServerState> current_states() const { return statuses().current(); }
};

class McpManager {
 public:
  // Starts every server concurrently and waits for all of them. Never fails.
  static boost::asio::awaitable<McpStartResult> start_all(
      std::map<std::string, McpServerConfig> servers, McpContext context);

  // Connects (McpClient::connect), lists every "tools/list" page and builds
  // the handlers, all under `start_timeout`. Failures: the connect's error;
  // Other "MCP list_tools failed for '{}': {}" for a failed page; Other
  // "MCP server '{}' did not start within {}s" when the time-out expires
  // (whatever was opened is released).
  static boost::asio::awaitable<Result<std::vector<std::shared_ptr<McpToolHandler>>>> start_server(
      std::string name, McpServerConfig config, runtime::Clock::duration start_timeout,
      McpContext context);
};

}  // namespace tarnwick::mcp
