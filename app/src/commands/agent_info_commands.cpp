#include "commands/agent_info_commands.hpp"

#include <memory>

#include "commands/args.hpp"
#include "commands/resolve.hpp"
#include "commands/result.hpp"
#include "connection/connection.hpp"

namespace tarnwick::commands {
namespace {

// The steps all four share: the connection, one listing, its JSON form.
template <class Listing, class Form>
boost::asio::awaitable<Answer> listing(std::string_view command, Context context, Json arguments,
                                       Listing list, Form form) {
  auto connection_id = Args(command, arguments).optional<std::string>("connectionId");
  if (!connection_id) co_return std::unexpected(connection_id.error());
  auto connection = resolve_connection(context.state, *connection_id);
  if (!connection) co_return fail(std::move(connection.error()));
  auto result = co_await list(**connection);
  if (!result) co_return fail(result.error());
  co_return form(*result);
}

}  // namespace

boost::asio::awaitable<Answer> list_models(Context context, Json args) {
  return listing(
      "list_models", context, std::move(args),
      [](Connection& connection) { return connection.list_models(); },
      [](const ModelsInfo& models) { return models.to_json(); });
}

boost::asio::awaitable<Answer> list_available_skills(Context context, Json args) {
  return listing(
      "list_available_skills", context, std::move(args),
      [](Connection& connection) { return connection.list_skills(); },
      [](const std::vector<std::string>& names) { return Json(names); });
}

boost::asio::awaitable<Answer> list_available_tools(Context context, Json args) {
  return listing(
      "list_available_tools", context, std::move(args),
      [](Connection& connection) { return connection.list_tools(); },
      [](const std::vector<ToolSummary>& tools) { return to_json_value(tools); });
}

boost::asio::awaitable<Answer> list_mcp_server_statuses(Context context, Json args) {
  return listing(
      "list_mcp_server_statuses", context, std::move(args),
      [](Connection& connection) { return connection.list_mcp_statuses(); },
      [](const std::vector<McpServerStatus>& statuses) { return to_json_value(statuses); });
}

}  // namespace tarnwick::commands
