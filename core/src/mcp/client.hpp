// McpClient: the program's connection to one configured MCP server, shared
// by all of that server's tool handlers.
//
// Every tool call of the server goes through `call_tool`, which replaces a
// session whose connection has closed before calling (at most one reconnect
// per call, never a second attempt of the call itself). A reconnect that
// failed is not tried again for 30 seconds; calls in that time fail at once
// with its text. The closed-connection test and the reconnect are serialised
// by an asynchronous lock that is never held while a tool runs, so calls
// travel concurrently over one session and several calls that find the
// session closed start one reconnect between them.
//
// Thread safety: all members may be used from any thread or coroutine.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/mcp_server_config.hpp"
#include "errors/core_error.hpp"
#include "mcp/protocol.hpp"
#include "mcp/session.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"

namespace tarnwick::mcp {

// The longest a reconnect may take.
inline constexpr std::chrono::seconds kReconnectTimeout{60};
// After a failed reconnect, no new attempt is made for this long.
inline constexpr std::chrono::seconds kReconnectPause{30};
// The tool time-out when the configuration gives none.
inline constexpr std::chrono::seconds kDefaultToolTimeout{600};

class McpClient {
 public:
  // Reads the tool time-out (`tool_timeout_secs`; absent: 600 s; 0 fails with
  // ConfigError "MCP server '{}' has tool_timeout_secs = 0; it must be at
  // least 1" before anything starts), then opens a session
  // (connect_mcp_server, whose error is the result).
  static boost::asio::awaitable<Result<std::shared_ptr<McpClient>>> connect(
      std::string name, McpServerConfig config, McpContext context);

  // The server's result of "tools/call" (also one flagged "isError"), or
  // ToolExecutionError:
  // - "MCP server '{}' closed its connection and reconnecting failed: {}"
  //   (the failure's display text; a reconnect that takes longer than 60 s
  //   counts as "Tool execution error: did not come back within 60s");
  // - that same stored text, at once, within 30 s of that failure;
  // - "MCP tool '{}' on '{}' failed: {}" when the call itself fails (the
  //   server's error, the connection closing under it, a malformed answer).
  // Sets no time-out on the call; the tool handler does.
  boost::asio::awaitable<Result<ToolCallResult>> call_tool(std::string tool_name,
                                                          std::optional<Json> arguments);

  // One "tools/list" page of the current session (used once, at start-up).
  boost::asio::awaitable<Result<ToolPage>> list_tools(std::optional<std::string> cursor);

  // Whether the current session is live, and if not, why: the stored text
  // of a reconnect that failed, else the reason the connection closed. Never
  // waits (it may be read while a reconnect is under way: it then tells the
  // state before it).
  struct Status {
    bool connected = false;
    std::optional<std::string> error;
  };
  Status status() const;

  // Test hook: the current stdio child's process id.
  std::optional<pid_t> server_pid_for_testing() const;
  // Test hook: completes once the current session's connection has closed.
  boost::asio::awaitable<void> session_closed_for_testing() const;

  const std::string& name() const { return name_; }
  const McpServerConfig& config() const { return config_; }
  runtime::Clock::duration tool_timeout() const { return tool_timeout_; }
  const McpContext& context() const { return context_; }

 private:
  McpClient(McpServerConfig config, std::string name, runtime::Clock::duration tool_timeout,
            McpContext context, std::shared_ptr<McpSession> session)
      : config_(std::move(config)),
        name_(std::move(name)),
        tool_timeout_(tool_timeout),
        context_(std::move(context)),
        session_(std::move(session)) {}

  // The live session, reconnected first when it has closed (see call_tool).
  boost::asio::awaitable<Result<std::shared_ptr<McpSession>>> live_session();

  const McpServerConfig config_;
  const std::string name_;
  const runtime::Clock::duration tool_timeout_;
  const McpContext context_;

  runtime::Mutex connection_;  // guards changes of the two fields below
  // Held (briefly, never across a wait) for every change of the fields below
  // and by `status`, which reads them without `connection_`.
  mutable std::mutex snapshot_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> last_failure_;
  std::shared_ptr<McpSession> session_;
};

}  // namespace tarnwick::mcp
