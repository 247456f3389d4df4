#include "commands/agent_info_commands.hpp"

#include <memory>

#include "commands/args.hpp"
#include "commands/resolve.hpp"
#include "commands/result.hpp"
#include "connection/connection.hpp"

namespace tarnwick::commands {
namespace {

// The connection the call's `connectionId` names (or the active one), or the
// answer that ends the call.
std::expected<std::shared_ptr<Connection>, Json> addressed(std::string_view command, Context context,
                                                           const Json& arguments) {
  auto connection_id = Args(command, arguments).optional<std::string>("connectionId");
  if (!connection_id) return std::unexpected(std::move(connection_id.error()));
  auto connection = resolve_connection(context.state, *connection_id);
  if (!connection) return std::unexpected(Json(std::move(connection.error())));
  return std::move(*connection);
}

}  // namespace

boost::asio::awaitable<Answer> list_models(Context context, Json args) {
  auto connection = addressed("list_models", context, args);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto models = co_await (*connection)->list_models();
  if (!models) co_return fail(models.error());
  co_return models->to_json();
}

boost::asio::awaitable<Answer> list_available_skills(Context context, Json args) {
  auto connection = addressed("list_available_skills", context, args);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto skills = co_await (*connection)->list_skills();
  if (!skills) co_return fail(skills.error());
  co_return Json(std::move(*skills));
}

boost::asio::awaitable<Answer> list_available_tools(Context context, Json args) {
  auto connection = addressed("list_available_tools", context, args);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto tools = co_await (*connection)->list_tools();
  if (!tools) co_return fail(tools.error());
  co_return to_json_value(*tools);
}

boost::asio::awaitable<Answer> list_mcp_server_statuses(Context context, Json args) {
  auto connection = addressed("list_mcp_server_statuses", context, args);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto statuses = co_await (*connection)->list_mcp_statuses();
  if (!statuses) co_return fail(statuses.error());
  co_return to_json_value(*statuses);
}

}  // namespace tarnwick::commands
