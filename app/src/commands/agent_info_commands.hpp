// The agent information commands: what the agent behind a connection offers
// (providers and models, tools, MCP servers, skills), each from one listing
// operation of the connection, in the connection's order. They change
// nothing. All are asynchronous; `connectionId` (optional) picks the
// connection, else the active one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/command_table.hpp"

namespace tarnwick::commands {

// ModelsInfo: the default provider and each provider's models, by name.
boost::asio::awaitable<Answer> list_models(Context context, Json args);
// The skill names.
boost::asio::awaitable<Answer> list_available_skills(Context context, Json args);
// ToolSummary records.
boost::asio::awaitable<Answer> list_available_tools(Context context, Json args);
// McpServerStatus records.
boost::asio::awaitable<Answer> list_mcp_server_statuses(Context context, Json args);

}  // namespace tarnwick::commands
