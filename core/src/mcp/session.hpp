// McpSession and connect_mcp_server: one live client session with one
// configured MCP server, over stdio or streamable HTTP, after the protocol's
// "initialize" handshake.
//
// Transport: `url` present means streamable HTTP (even when `command` is set
// too); else `command` means stdio; else the server cannot be connected.
// Handshake: "initialize" with protocol version 2025-11-25, empty
// capabilities and the client's own name and version, then the
// "notifications/initialized" notification. The session serves nothing of
// its own: server notifications are ignored, "ping" is answered, every other
// server request gets "Method not found".
//
// A session ends when its last holder drops it: the connection closes, an
// HTTP session's exchanges are aborted, a stdio child's process group is
// killed and the child reaped. A connect that fails, or that a time-out
// abandons, leaves nothing behind.
//
// Thread safety: a session serves concurrent calls from any thread; answers
// find their calls by id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/mcp_server_config.hpp"
#include "errors/core_error.hpp"
#include "mcp/protocol.hpp"
#include "runtime/clock.hpp"

namespace tarnwick::jsonrpc {
class Connection;
}

namespace tarnwick::mcp {

class HttpTransport;

// What the MCP client takes from the runtime that runs it.
struct McpContext {
  // The runtime's executor: sessions run their tasks on strands of it.
  boost::asio::any_io_executor executor;
  // Where the time-outs and the reconnect pause are measured (scaled in tests).
  runtime::Clock clock;
  // Test hook: a PEM file of CA certificates trusted beside the system store
  // by HTTP sessions. Empty in production.
  std::string extra_ca_file;
};

// The longest message a session accepts or sends.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

class McpSession {
 public:
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // One "tools/list" page: the first without a cursor, then each with the
  // previous page's "nextCursor". Fails with `Other` carrying the reason
  // (the server's error, a closed connection, a malformed page).
  boost::asio::awaitable<Result<ToolPage>> list_tools(std::optional<std::string> cursor);

  // "tools/call" with "name" and, when given, "arguments" (a JSON object).
  // The server's result, including one flagged "isError"; fails with `Other`
  // carrying the reason when there is no result.
  boost::asio::awaitable<Result<ToolCallResult>> call_tool(std::string name,
                                                          std::optional<Json> arguments);

  // The connection has ended: the child exited, the stream ended, the server
  // went away or dropped the HTTP session.
  bool is_closed() const;
  // Completes once the connection has closed.
  boost::asio::awaitable<void> wait_closed() const;
  // Why the connection ended ("connection closed: " and the reason); nothing
  // while it is open.
  std::optional<std::string> close_reason() const;

  // The version the server answered "initialize" with.
  const std::string& protocol_version() const { return protocol_version_; }
  // Test hook: the stdio child's process id; nothing for HTTP.
  std::optional<pid_t> server_pid_for_testing() const { return server_pid_; }

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<McpSession>>> connect_mcp_server(
      std::string, McpServerConfig, McpContext);
  McpSession(std::unique_ptr<jsonrpc::Connection> connection, std::string protocol_version,
             std::optional<pid_t> server_pid);

  std::unique_ptr<jsonrpc::Connection> connection_;
  std::string protocol_version_;
  std::optional<pid_t> server_pid_;
};

// Opens a session with the server named `name` (its key in `mcp_servers`,
// used in every message). Sets no time-out of its own. Failures:
// - neither url nor command: ConfigError "MCP server '{}' must have either
//   'command' (stdio) or 'url' (HTTP)";
// - an http URL with headers: ConfigError "MCP server '{}' url '{}' uses
//   http:// but has headers configured; ..." (the scheme is read with the HTTP
//   client's own URL parser, so no spelling of the URL slips past it);
// - a header name that is not an HTTP token: ConfigError "MCP server '{}' has
//   an invalid header name '{}': invalid HTTP header name"; a value holding a
//   control character or DEL: ConfigError "MCP server '{}' has an invalid
//   value for header '{}': failed to parse header value";
// - the child cannot be started: Other "MCP spawn '{}' failed: {}" (the
//   system's text);
// - the handshake fails: Other "MCP stdio connect to '{}' failed: {}" or
//   "MCP HTTP connect to '{}' failed: {}" (an unusable URL ends here too).
boost::asio::awaitable<Result<std::shared_ptr<McpSession>>> connect_mcp_server(
    std::string name, McpServerConfig config, McpContext context);

}  // namespace tarnwick::mcp
