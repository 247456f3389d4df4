#include "commands/resolve.hpp"

#include <fmt/format.h>

#include "state/app_state.hpp"

namespace tarnwick::commands {

std::expected<std::shared_ptr<Connection>, std::string> resolve_connection(
    const AppState& state, const std::optional<std::string>& id) {
  if (id) {
    if (auto connection = state.connection(*id)) return connection;
    return std::unexpected(fmt::format("connection '{}' not found or offline", *id));
  }
  if (auto connection = state.active_connection()) return connection;
  return std::unexpected(
      std::string("no active connection yet — still starting up, or add a remote connection"));
}

std::expected<std::shared_ptr<Connection>, Json> addressed_connection(const Args& args, const AppState& state) {
  auto id = args.optional<std::string>("connectionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto connection = resolve_connection(state, *id);
  if (!connection) return std::unexpected(Json(std::move(connection.error())));
  return std::move(*connection);
}

}  // namespace tarnwick::commands
