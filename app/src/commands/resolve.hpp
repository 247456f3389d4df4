// Which connection a command addresses.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/args.hpp"

namespace tarnwick {
class AppState;
class Connection;
}  // namespace tarnwick

namespace tarnwick::commands {

// The connection registered under `id` when one is given (the empty text is an
// id too), else the active connection. The handle keeps the connection alive
// for the caller even if it leaves the registry meanwhile, so a command keeps
// working on the connection it started with. No lock is held on return.
//
// Fails with "connection '{id}' not found or offline" for an id that is not
// registered (never falling back to the active connection), and with "no
// active connection yet — still starting up, or add a remote connection" when
// no id is given and no registered connection is active. Once a start of the
// built-in agent has failed, both failures that would have reached it (the id
// "embedded", or no id while nothing is active) answer with
// embedded_unavailable_text of the reason instead.
std::expected<std::shared_ptr<Connection>, std::string> resolve_connection(
    const AppState& state, const std::optional<std::string>& id);

// "embedded connection unavailable: {reason}": why the built-in agent is not
// running, as the commands answer it, the page is told it and standard
// error shows it.
std::string embedded_unavailable_text(std::string_view reason);

// The connection the command's optional "connectionId" argument addresses, as
// resolve_connection finds it. Fails with the command's answer: the argument
// error, or the resolve failure's text.
std::expected<std::shared_ptr<Connection>, Json> addressed_connection(const Args& args, const AppState& state);

}  // namespace tarnwick::commands
