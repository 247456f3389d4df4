// The session commands: each resolves its connection (the optional
// `connectionId`) and performs exactly one operation of it, adding no state,
// caching or checks of its own. A failed operation answers its error's
// display text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/command_table.hpp"

namespace tarnwick::commands {

// connectionId. The connection's SessionSummary list in the order received.
// While a failed start left the built-in agent not running, the sessions it
// stored (its history folder, read as it lists it) when it is addressed.
boost::asio::awaitable<Answer> list_all_sessions(Context context, Json args);
// id, connectionId. The SessionHistory of the stored session: {meta, messages}.
boost::asio::awaitable<Answer> get_session_messages(Context context, Json args);
// cwd, model (optional), skills (a list, may be empty), connectionId. The new
// session's id as a JSON string; the session can be prompted at once.
boost::asio::awaitable<Answer> create_session(Context context, Json args);
// id, cwd, connectionId. null; a session the connection already holds is not
// loaded again.
boost::asio::awaitable<Answer> activate_session(Context context, Json args);
// sessionId, provider, model, connectionId. null.
boost::asio::awaitable<Answer> switch_session_model(Context context, Json args);
// id, connectionId. null.
boost::asio::awaitable<Answer> delete_session(Context context, Json args);

}  // namespace tarnwick::commands
