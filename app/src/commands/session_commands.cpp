#include "commands/session_commands.hpp"

#include "commands/args.hpp"
#include "commands/config_file.hpp"
#include "commands/resolve.hpp"
#include "commands/result.hpp"
#include "connection/connection.hpp"
#include "json/json.hpp"
#include "json/size_hint.hpp"
#include "platform/large_text.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/store.hpp"
#include "state/app_state.hpp"

namespace tarnwick::commands {
namespace {

// Room for the bridge message around the text, which the front ends write
// where the text lies: `{"id":` and the request's id, `,"ok":`, `}`.
constexpr std::size_t kMessageRoom = 64;

// The history's text, written from its records in one pass into one buffer
// sized once. Built as a value and then written, its tens of megabytes were
// copied twice over and cost several times the store's own load.
Answer history_text(const SessionHistory& history) {
  JsonText answer;
  platform::reserve_large(answer.text, json::compact_size_hint(history) + kMessageRoom);
  if (auto written = json::write_to(answer.text, history); !written) return fail(written.error().display());
  return answer;
}

// Whether the command addresses the built-in agent (by id, or as the active
// connection) while a failed start left it not running.
bool addresses_failed_embedded(const Args& args, const AppState& state) {
  if (!state.embedded_failure()) return false;
  auto id = args.optional<std::string>("connectionId");
  if (!id) return false;
  return *id ? **id == "embedded" : state.active_connection() == nullptr;
}

// The built-in agent's stored sessions, read as it would list them; fails
// when the configuration does not name its folder.
boost::asio::awaitable<std::expected<std::vector<SessionSummary>, std::string>> stored_embedded_sessions(
    std::filesystem::path config_path) {
  auto data_dir = data_dir_of(config_path);
  if (!data_dir) co_return std::unexpected(std::move(data_dir.error()));
  auto list = [dir = *data_dir / "history"] { return session::list_conversations(dir); };
  auto metas = co_await runtime::spawn_blocking(std::move(list));
  if (!metas) co_return std::unexpected(metas.error().display());
  co_return session_summaries_from_metas(std::move(*metas));
}

}  // namespace

boost::asio::awaitable<Answer> list_all_sessions(Context context, Json arguments) {
  const Args args("list_all_sessions", arguments);
  auto connection = addressed_connection(args, context.state);
  if (!connection && addresses_failed_embedded(args, context.state)) {
    // The listing needs only the history folder: a configuration the agent
    // cannot start with must not look like a lost history.
    // Named, not a temporary: g++ 12 copies a temporary inside a co_await
    // expression into the callee's frame byte for byte.
    std::filesystem::path config = context.state.config_path();
    auto stored = co_await stored_embedded_sessions(std::move(config));
    if (stored) co_return to_json_value(std::move(*stored));
  }
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  auto sessions = co_await (*connection)->list_sessions();
  if (!sessions) co_return fail(sessions.error());
  co_return to_json_value(std::move(*sessions));
}

boost::asio::awaitable<Answer> get_session_messages(Context context, Json arguments) {
  const Args args("get_session_messages", arguments);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto connection = addressed_connection(args, context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  auto history = co_await (*connection)->get_session(std::move(*id));
  if (!history) co_return fail(history.error());
  co_return history_text(*history);
}

boost::asio::awaitable<Answer> create_session(Context context, Json arguments) {
  const Args args("create_session", arguments);
  auto cwd = args.required<std::string>("cwd");
  if (!cwd) co_return std::unexpected(cwd.error());
  auto model = args.optional<std::string>("model");
  if (!model) co_return std::unexpected(model.error());
  auto skills = args.required<std::vector<std::string>>("skills");
  if (!skills) co_return std::unexpected(skills.error());
  auto connection = addressed_connection(args, context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  auto session_id =
      co_await (*connection)->new_session(std::move(*cwd), std::move(*model), std::move(*skills));
  if (!session_id) co_return fail(session_id.error());
  co_return Json(std::move(*session_id));
}

boost::asio::awaitable<Answer> activate_session(Context context, Json arguments) {
  const Args args("activate_session", arguments);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto cwd = args.required<std::string>("cwd");
  if (!cwd) co_return std::unexpected(cwd.error());
  auto connection = addressed_connection(args, context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  co_return done(co_await (*connection)->load_session(std::move(*id), std::move(*cwd)));
}

boost::asio::awaitable<Answer> switch_session_model(Context context, Json arguments) {
  const Args args("switch_session_model", arguments);
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  auto provider = args.required<std::string>("provider");
  if (!provider) co_return std::unexpected(provider.error());
  auto model = args.required<std::string>("model");
  if (!model) co_return std::unexpected(model.error());
  auto connection = addressed_connection(args, context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  co_return done(co_await (*connection)
                     ->set_model(std::move(*session_id), std::move(*provider), std::move(*model)));
}

boost::asio::awaitable<Answer> delete_session(Context context, Json arguments) {
  const Args args("delete_session", arguments);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto connection = addressed_connection(args, context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  co_return done(co_await (*connection)->delete_session(std::move(*id)));
}

}  // namespace tarnwick::commands
