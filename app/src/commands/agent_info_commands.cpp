/*
 * Asks the agent behind a connection for its listings and turns the replies into JSON. The
 * commands share one path: resolve the connection from the arguments, await a single listing call
 * on it, then convert the value or the failure. They keep no state of their own between calls.
 */
#include "commands/agent_info_commands.hpp"

#include <memory>

#include "commands/args.hpp"
#include "commands/resolve.hpp"
#include "commands/result.hpp"
#include "connection/connection.hpp"

namespace tarnwick::commands {

// `args` is taken by value so that it lives in the coroutine's frame; `Args` only refers to it,
// and is gone before the first suspension.
boost::asio::awaitable<Answer> list_models(Context context, Json args) {
  auto connection = addressed_connection(Args("list_models", args), context.state);
  // This error is already in the form of an answer and passes through unchanged, whereas a failed
  // listing still has to go through `fail`.
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto models = co_await (*connection)->list_models();
  if (!models) co_return fail(models.error());
  co_return models->to_json();
}

boost::asio::awaitable<Answer> list_available_skills(Context context, Json args) {
  auto connection = addressed_connection(Args("list_available_skills", args), context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto skills = co_await (*connection)->list_skills();
  if (!skills) co_return fail(skills.error());
  co_return Json(std::move(*skills));
}

boost::asio::awaitable<Answer> list_available_tools(Context context, Json args) {
  auto connection = addressed_connection(Args("list_available_tools", args), context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto tools = co_await (*connection)->list_tools();
  if (!tools) co_return fail(tools.error());
  co_return to_json_value(*tools);
}

boost::asio::awaitable<Answer> list_mcp_server_statuses(Context context, Json args) {
  auto connection = addressed_connection(Args("list_mcp_server_statuses", args), context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto statuses = co_await (*connection)->list_mcp_statuses();
  if (!statuses) co_return fail(statuses.error());
  co_return to_json_value(*statuses);
}

}  // namespace tarnwick::commands
