/*
 * Runs one tool of a server as a tool of the program: parses the arguments, races the call against
 * cancellation and the client's time-out, and renders the result as text.
 */
#include "mcp/tool_handler.hpp"

#include <chrono>

#include <fmt/format.h>

#include "runtime/race.hpp"
#include "tool_api/arguments.hpp"

namespace asio = boost::asio;

namespace tarnwick::mcp {

tools::ToolDefinition McpToolHandler::definition() const {
  return tools::make_tool_definition(name_, description_, parameters_);
}

asio::awaitable<Result<std::string>> McpToolHandler::call(std::string arguments,
                                                         tools::ToolContext context) const {
  // Arguments that do not parse are refused before anything is sent.
  auto parsed = tools::read_argument_object(arguments);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const auto& client = client_;
  const auto limit = client->tool_timeout();
  // The nesting sets how `raced` is read: outer level empty means cancelled, next level empty
  // means timed out, and inside is the call's own Result.
  auto raced = co_await runtime::until_cancelled(
      context.cancel,
      runtime::with_timeout(client->context().clock, limit,
                            client->call_tool(tool_name_, std::move(*parsed))));
  if (!raced) {
    co_return std::unexpected(CoreError::tool_execution_error(
        fmt::format("MCP tool '{}' on '{}' was cancelled", tool_name_, client->name())));
  }
  if (!*raced) {
    co_return std::unexpected(CoreError::tool_execution_error(fmt::format(
        "MCP tool '{}' on '{}' did not finish within {}s", tool_name_, client->name(),
        std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  auto& result = **raced;
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::string text = render_tool_result(*result);
  // The server's own failure report becomes an error that keeps the rendered text.
  if (result->is_error) co_return std::unexpected(CoreError::tool_execution_error(std::move(text)));
  co_return text;
}

}  // namespace tarnwick::mcp
