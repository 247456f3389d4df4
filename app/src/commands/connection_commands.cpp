/*
 * Answers the page's connection commands by keeping two stores in step: the records file and the
 * registry of live connections in AppState. Commands that open a connection go through open_remote
 * and register it only once that succeeds, while connection_list merges both stores into one view.
 * Removing and disconnecting share the refusals in remove_live_connection; activating and
 * reconnecting share ensure_connected. Other commands can change either store while a coroutine
 * waits for a connection to open, so what was learned before a co_await need not hold after it.
 */
#include "commands/connection_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "commands/args.hpp"
#include "commands/resolve.hpp"
#include "commands/result.hpp"
#include "connection/remote_ws.hpp"
#include "state/app_state.hpp"
#include "state/connection_list.hpp"
#include "text/uuid.hpp"

namespace tarnwick::commands {

namespace {

// Ids made by add_connection are UUIDs, so none of them can equal this one.
constexpr std::string_view kEmbedded = "embedded";

Answer info_answer(const std::expected<ConnectionInfo, std::string>& info) {
  if (!info) return fail(info.error());
  return info->to_json();
}

// The remote connection keeps the sink for its own events (permission
// requests); the token goes nowhere but to its server.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open_remote(Context context,
                                                                        ConnectionRecord record) {
  // Named, not the default argument: g++ 12 copies a temporary inside a
  // co_await expression into the callee's frame byte for byte, leaving its
  // strings pointing into this frame.
  RemoteOptions options;
  // The record is this coroutine's own copy, so its fields can be moved out while the caller's
  // record stays whole for storing.
  auto opened = co_await RemoteWsConnection::open(context.events, std::move(record.id),
                                                  std::move(record.name), std::move(record.url),
                                                  std::move(record.auth_token), std::move(options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::shared_ptr<Connection>(std::move(*opened));
}

// Takes a live connection out of the registry; an id without one is no fault.
std::expected<void, std::string> remove_live_connection(AppState& state, const std::string& id) {
  // Both refusals come before the registry is touched, so a refused call changes nothing and the
  // caller can stop before it edits the file.
  if (id == kEmbedded)
    return std::unexpected(std::string("the embedded connection cannot be removed"));
  if (state.active_id() == id) {
    return std::unexpected(
        std::string("cannot remove the active connection — switch to another one first"));
  }
  state.remove_connection(id);
  return {};
}

// Opens the stored connection `id` afresh and registers it in place of any
// live one under the id.
boost::asio::awaitable<std::expected<ConnectionInfo, std::string>> ensure_connected(
    Context context, std::string id) {
  if (id == kEmbedded)
    co_return std::unexpected(std::string("the embedded connection is always live"));
  // Reading the file on each call means the url and token used are those stored now, not those an
  // earlier live connection was opened with.
  auto records = load_connection_records(context.state.connections_path());
  if (!records) co_return std::unexpected(std::move(records.error()));
  auto record = std::ranges::find(*records, id, &ConnectionRecord::id);
  if (record == records->end())
    co_return std::unexpected(fmt::format("connection '{}' not found", id));

  auto connection = co_await open_remote(context, *record);
  if (!connection) co_return std::unexpected(connection.error().display());
  // Reached only after a successful open, so a failed reconnect leaves the earlier live connection
  // registered.
  context.state.insert_connection(std::move(*connection));
  co_return connection_info(context.state, id);
}

}  // namespace

ConnectionInfo stored_connection_info(const ConnectionRecord& record) {
  return ConnectionInfo{
      .id = record.id,
      .name = record.name,
      .kind = ConnectionKind::remote_ws,
      .can_edit_host_config = false,
      .supports_delete = false,
      .status = "disconnected",
      .is_default = false,
      .url = record.url,
  };
}

std::expected<std::vector<ConnectionInfo>, std::string> connection_list(const AppState& state) {
  std::vector<ConnectionInfo> list;
  // Keyed by id so that each record can claim its live entry; what is still here at the end has no
  // record and is dropped.
  std::unordered_map<std::string, ConnectionInfo> live;
  for (ConnectionInfo& info : list_connection_infos(state)) {
    if (info.id == kEmbedded) {
      list.push_back(std::move(info));
    } else {
      // Passing info.id beside the moved info works because both arrive as references and the pair
      // builds its key first, copying the id before the move empties it.
      live.emplace(info.id, std::move(info));
    }
  }
  // A page that loads after the built-in agent failed to start learns it here
  // (the resolver then answers with the reason).
  if (list.empty() && state.embedded_failure()) {
    // With no active id the failed built-in agent is shown as the default; once a remote
    // connection is active, is_default is false here.
    list.push_back(ConnectionInfo{.id = std::string(kEmbedded),
                                  .name = "Local",
                                  .kind = ConnectionKind::embedded,
                                  .can_edit_host_config = true,
                                  .supports_delete = true,
                                  .status = "disconnected",
                                  .is_default = state.active_id().empty(),
                                  .url = std::nullopt});
  }
  // A failed read discards the entries gathered so far: the page gets the error, not a list that
  // lacks its stored connections.
  auto records = load_connection_records(state.connections_path());
  if (!records) return std::unexpected(std::move(records.error()));
  for (const ConnectionRecord& record : *records) {
    if (auto entry = live.find(record.id); entry != live.end()) {
      list.push_back(std::move(entry->second));
      // The entry has been moved from and must not be matched again. With two records of id "a"
      // and one live "a", the first shows the live state and the second finds nothing and shows
      // "disconnected".
      live.erase(entry);
    } else {
      list.push_back(stored_connection_info(record));
    }
  }
  return list;
}

boost::asio::awaitable<Answer> list_connections(Context context, Json) {
  auto list = connection_list(context.state);
  if (!list) co_return fail(std::move(list.error()));
  Json out = Json::array();
  for (const ConnectionInfo& info : *list) out.push_back(info.to_json());
  co_return out;
}

boost::asio::awaitable<Answer> add_connection(Context context, Json arguments) {
  const Args args("add_connection", arguments);
  auto name = args.required<std::string>("name");
  // Argument errors are already in the form an Answer carries and pass through unchanged; later
  // failures are wrapped by fail.
  if (!name) co_return std::unexpected(name.error());
  auto url = args.required<std::string>("url");
  if (!url) co_return std::unexpected(url.error());
  auto token = args.optional<std::string>("authToken");
  if (!token) co_return std::unexpected(token.error());

  auto id = Uuid::try_new_v4();
  if (!id) co_return fail(std::move(id.error()));
  ConnectionRecord record{id->to_string(), std::move(*name), std::move(*url), std::move(*token)};
  // Opening comes before storing, so a connection that cannot be opened ends the command with
  // nothing written.
  auto connection = co_await open_remote(context, record);
  if (!connection) co_return fail(connection.error());

  // The record is stored before the connection is registered, so a failure
  // leaves no live connection that the list (made from the file) would hide.
  const std::filesystem::path& file = context.state.connections_path();
  // The record is copied into the list, not moved, because its id is used below and its whole
  // value finds it again if the addition is undone.
  auto stored =
      update_connection_records(file, [&](Records& records) { records.push_back(record); });
  if (!stored) co_return fail(std::move(stored.error()));

  // A new connection takes over only when none is active; otherwise the page stays on its current
  // one and the new entry is merely registered.
  const bool none_active = context.state.active_connection() == nullptr;
  context.state.insert_connection(std::move(*connection));
  if (none_active) {
    if (auto made_active = context.state.set_active(record.id); !made_active) {
      // Only a removal racing with this command gets here; undo both halves.
      context.state.remove_connection(record.id);
      // Erasing by whole value removes only records equal in every field to the one added. The
      // result is ignored because the caller is told why activation failed, not how the undo went.
      std::ignore =
          update_connection_records(file, [&](Records& records) { std::erase(records, record); });
      co_return fail(std::move(made_active.error()));
    }
  }
  co_return info_answer(connection_info(context.state, record.id));
}

boost::asio::awaitable<Answer> remove_connection(Context context, Json arguments) {
  const Args args("remove_connection", arguments);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  // The live side goes first, so the embedded or active connection is refused with its record
  // intact. If the write below then fails, the record remains, and the command can be repeated
  // because an id that is not live is accepted.
  if (auto removed = remove_live_connection(context.state, *id); !removed)
    co_return fail(std::move(removed.error()));
  // The lambda may capture id by reference because the update runs it before returning. An id
  // without a record erases nothing, yet the file is still written.
  auto written = update_connection_records(context.state.connections_path(), [&](Records& records) {
    std::erase_if(records, [&](const ConnectionRecord& record) { return record.id == *id; });
  });
  if (!written) co_return fail(std::move(written.error()));
  co_return Json(nullptr);
}

boost::asio::awaitable<Answer> set_active_connection(Context context, Json arguments) {
  const Args args("set_active_connection", arguments);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  // A connection that is already live is not reopened; only the active id moves to it.
  if (context.state.connection(*id) == nullptr) {
    auto opened = co_await ensure_connected(context, *id);
    if (!opened) co_return fail(std::move(opened.error()));
  }
  // Runs after a possible wait, during which another command may have removed the connection, so
  // the result is checked even when opening succeeded.
  if (auto made_active = context.state.set_active(*id); !made_active)
    co_return fail(std::move(made_active.error()));
  co_return info_answer(connection_info(context.state, *id));
}

boost::asio::awaitable<Answer> disconnect_connection(Context context, Json arguments) {
  const Args args("disconnect_connection", arguments);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  // The records file is not touched, so reconnect_connection can later open the same id again.
  if (auto removed = remove_live_connection(context.state, *id); !removed)
    co_return fail(std::move(removed.error()));
  co_return Json(nullptr);
}

boost::asio::awaitable<Answer> reconnect_connection(Context context, Json arguments) {
  const Args args("reconnect_connection", arguments);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  // No live connection is needed beforehand: a disconnected id is opened and a live one replaced
  // by the same path.
  co_return info_answer(co_await ensure_connected(context, std::move(*id)));
}

boost::asio::awaitable<Answer> get_connection_work_dir(Context context, Json arguments) {
  const Args args("get_connection_work_dir", arguments);
  auto connection = addressed_connection(args, context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The connection is asked each time and no directory is cached here; its failure goes through
  // fail, unlike the argument and lookup errors above.
  auto work_dir = co_await (*connection)->work_dir();
  if (!work_dir) co_return fail(work_dir.error());
  co_return Json(std::move(*work_dir));
}

}  // namespace tarnwick::commands
