/*
 * Opens a session to one MCP server, then routes each tool call through live_session, which hands
 * out the current session or replaces a closed one. Two locks share the work: `connection_` is
 * held across the whole reconnect so that callers queue behind it, while `snapshot_` covers just
 * the moment the fields change, so status can read them without waiting for the network.
 */
#include "mcp/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/race.hpp"

namespace asio = boost::asio;

namespace tarnwick::mcp {
namespace {

// Far beyond any useful time-out, and safely inside the clock's range.
constexpr std::uint64_t kLongestTimeoutSecs = 1'000'000'000;

}  // namespace

asio::awaitable<Result<std::shared_ptr<McpClient>>> McpClient::connect(std::string name,
                                                                      McpServerConfig config,
                                                                      McpContext context) {
  runtime::Clock::duration tool_timeout = kDefaultToolTimeout;
  if (config.tool_timeout_secs) {
    if (*config.tool_timeout_secs == 0) {
      co_return std::unexpected(CoreError::config_error(fmt::format(
          "MCP server '{}' has tool_timeout_secs = 0; it must be at least 1", name)));
    }
    // The cap keeps the conversion from overflowing: 1,000,000,000 s is 10^18 ns, which still fits
    // a signed 64-bit count.
    tool_timeout = std::chrono::seconds(std::min(*config.tool_timeout_secs, kLongestTimeoutSecs));
  }
  auto session = co_await connect_mcp_server(name, config, context);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The constructor is private, so std::make_shared could not reach it. `name` and `config` are
  // moved only now because the connect above still needed them.
  co_return std::shared_ptr<McpClient>(new McpClient(std::move(config), std::move(name),
                                                     tool_timeout, std::move(context),
                                                     std::move(*session)));
}

asio::awaitable<Result<std::shared_ptr<McpSession>>> McpClient::live_session() {
  // Held until return: a caller that waited here through another's reconnect then finds the new
  // session or the stored failure, and starts no second attempt.
  auto guard = co_await connection_.lock();
  if (!session_->is_closed()) co_return session_;

  const auto now = std::chrono::steady_clock::now();
  // Reading without `snapshot_` is enough, since both fields change only under `connection_`, held
  // here.
  if (last_failure_ && now - last_failure_->first < context_.clock.real(kReconnectPause)) {
    co_return std::unexpected(CoreError::tool_execution_error(last_failure_->second));
  }
  auto reconnected = co_await runtime::with_timeout(context_.clock, kReconnectTimeout,
                                                    connect_mcp_server(name_, config_, context_));
  // Two layers: the outer is empty on a time-out, the inner holds the session or the connect
  // error.
  if (reconnected && *reconnected) {
    // Declared outside the locked block so that the last reference, if this is it, is released
    // after `snapshot_` is free.
    std::shared_ptr<McpSession> old;
    {
      std::lock_guard lock(snapshot_);
      old = std::exchange(session_, std::move(**reconnected));
      last_failure_.reset();
    }
    old.reset();  // the old session, and a child it had, go here
    co_return session_;
  }
  const CoreError failure =
      reconnected ? std::move(reconnected->error())
                  : CoreError::tool_execution_error(fmt::format(
                        "did not come back within {}s", kReconnectTimeout.count()));
  std::string text = fmt::format("MCP server '{}' closed its connection and reconnecting failed: {}",
                                 name_, failure.display());
  {
    std::lock_guard lock(snapshot_);
    // The pause counts from the end of the failed attempt, not its start.
    last_failure_.emplace(std::chrono::steady_clock::now(), text);
  }
  co_return std::unexpected(CoreError::tool_execution_error(std::move(text)));
}

asio::awaitable<Result<ToolCallResult>> McpClient::call_tool(std::string tool_name,
                                                            std::optional<Json> arguments) {
  auto session = co_await live_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The local shared pointer keeps this session alive even if another call replaces `session_`
  // meanwhile.
  auto result = co_await (*session)->call_tool(tool_name, std::move(arguments));
  if (!result) {
    co_return std::unexpected(CoreError::tool_execution_error(fmt::format(
        "MCP tool '{}' on '{}' failed: {}", tool_name, name_, result.error().display())));
  }
  co_return std::move(*result);
}

McpClient::Status McpClient::status() const {
  std::lock_guard lock(snapshot_);
  if (!session_->is_closed()) return {true, std::nullopt};
  // A successful reconnect clears this text, so it can only concern the session that is closed
  // now.
  if (last_failure_) return {false, last_failure_->second};
  return {false, session_->close_reason()};
}

std::optional<pid_t> McpClient::server_pid_for_testing() const {
  std::lock_guard lock(snapshot_);
  return session_->server_pid_for_testing();
}

asio::awaitable<void> McpClient::session_closed_for_testing() const {
  std::shared_ptr<McpSession> session;
  {
    std::lock_guard lock(snapshot_);
    session = session_;
  }
  co_await session->wait_closed();
}

asio::awaitable<Result<ToolPage>> McpClient::list_tools(std::optional<std::string> cursor) {
  std::shared_ptr<McpSession> session;
  {
    // Waits for a reconnect under way, then lets go before the request is sent.
    auto guard = co_await connection_.lock();
    session = session_;
  }
  co_return co_await session->list_tools(std::move(cursor));
}

}  // namespace tarnwick::mcp
