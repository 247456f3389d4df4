/*
 * Turns an optional connection id into a connection handle, or into a text saying why there is
 * none.
 */
#include "commands/resolve.hpp"

#include <fmt/format.h>

#include "state/app_state.hpp"

namespace tarnwick::commands {

std::string embedded_unavailable_text(std::string_view reason) {
  return fmt::format("embedded connection unavailable: {}", reason);
}

std::expected<std::shared_ptr<Connection>, std::string> resolve_connection(
    const AppState& state, const std::optional<std::string>& id) {
  if (id) {
    // The registry is asked first, so a registered connection with the id embedded is returned
    // even when a start failure is on record.
    if (auto connection = state.connection(*id)) return connection;
    if (*id == "embedded") {
      if (auto failure = state.embedded_failure()) return std::unexpected(embedded_unavailable_text(*failure));
    }
    return std::unexpected(fmt::format("connection '{}' not found or offline", *id));
  }
  if (auto connection = state.active_connection()) return connection;
  if (auto failure = state.embedded_failure()) return std::unexpected(embedded_unavailable_text(*failure));
  return std::unexpected(
      std::string("no active connection yet — still starting up, or add a remote connection"));
}

std::expected<std::shared_ptr<Connection>, Json> addressed_connection(const Args& args, const AppState& state) {
  auto id = args.optional<std::string>("connectionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto connection = resolve_connection(state, *id);
  // The two expected types differ in their error, text there and Json here, so the error and the
  // value are each moved across separately.
  if (!connection) return std::unexpected(Json(std::move(connection.error())));
  return std::move(*connection);
}

}  // namespace tarnwick::commands
