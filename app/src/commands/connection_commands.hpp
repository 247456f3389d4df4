// The connection commands: the list the page shows, adding and removing
// remote connections, choosing the active one, closing and reopening them.
//
// A remote connection is stored (a record in connections.json), live (a
// connection registered in the application state under the record's id), or
// both. Every command takes the registry's and the active id's locks one at a
// time for one short step, never across opening a connection or file I/O.
// None emits an event, and none ever writes an access token anywhere but
// connections.json (mode 0600): not in an answer, an event or a log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/connection_records.hpp"
#include "connection/connection.hpp"

namespace tarnwick::commands {

// The entry of a stored connection that is not live: kind "remote_ws",
// status "disconnected", not the default, the record's url.
ConnectionInfo stored_connection_info(const ConnectionRecord& record);

// The embedded connection when it is live (disconnected, and the default when
// no connection is active, after its start failed), then every stored connection in
// file order, each with its live entry when a connection is registered under
// its id (the first record of an id only) or else its stored entry. Live
// connections without a record are left out. Fails with the records' read
// text.
std::expected<std::vector<ConnectionInfo>, std::string> connection_list(const AppState& state);

// No arguments. The list above.
boost::asio::awaitable<Answer> list_connections(Context context, Json args);
// name, url, authToken (optional). Opens the connection, stores its record and
// registers it, making it active when no connection is; its ConnectionInfo.
// Whatever fails, no live connection and no record of it are left behind.
boost::asio::awaitable<Answer> add_connection(Context context, Json args);
// id. Closes the live connection and drops every record of the id; null. The
// embedded and the active connection are refused.
boost::asio::awaitable<Answer> remove_connection(Context context, Json args);
// id. Makes the connection active, opening a stored one first; its
// ConnectionInfo.
boost::asio::awaitable<Answer> set_active_connection(Context context, Json args);
// id. Closes the live connection and keeps its record; null (also for an id
// that is not live or unknown). The embedded and the active connection are
// refused.
boost::asio::awaitable<Answer> disconnect_connection(Context context, Json args);
// id. Opens the stored connection afresh, replacing a live one; its
// ConnectionInfo. The active id does not change.
boost::asio::awaitable<Answer> reconnect_connection(Context context, Json args);
// connectionId (optional). The agent's working directory.
boost::asio::awaitable<Answer> get_connection_work_dir(Context context, Json args);

}  // namespace tarnwick::commands
