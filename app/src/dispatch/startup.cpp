/*
 * Brings the built-in agent up under one coroutine lock and reports the result as a return value,
 * in the shared state and as an event. A successful ensure_started registers the connection and
 * makes it active before announce starts the history watcher and emits the ready event, so a page
 * reacting to that event already finds the connection. startup_task takes the same path and adds
 * the diagnostics line for a failed start.
 */
#include "dispatch/startup.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "commands/config_commands.hpp"
#include "commands/config_file.hpp"
#include "commands/resolve.hpp"
#include "connection/connection.hpp"
#include "connection/event_sink.hpp"
#include "json/json.hpp"
#include "state/app_state.hpp"

namespace tarnwick::dispatch {

boost::asio::awaitable<std::expected<bool, std::string>> EmbeddedStart::ensure_started() {
  // Held across the whole start: a second caller waits here, then finds the first one's connection
  // below and gets false instead of starting another agent.
  auto guard = co_await starting_.lock();
  AppState& state = parts_.state;
  if (state.connection(std::string(commands::kEmbeddedId))) co_return false;

  auto started = co_await parts_.start_embedded(state.config_path(), state.workspace_dir());
  if (!started) {
    // The state keeps the bare error, while the event and the caller get the text wrapped for
    // display.
    std::string text = commands::embedded_unavailable_text(started.error().display());
    state.set_embedded_failure(started.error().display());
    parts_.events.emit("embedded:failed", json::write(nlohmann::ordered_json(text)));
    co_return std::unexpected(std::move(text));
  }
  std::shared_ptr<Connection> connection = std::move(*started);
  // Taken before the move below empties the pointer. set_active has to come after the insert,
  // because it refuses an id the registry does not hold.
  const std::string id = connection->id();
  state.insert_connection(std::move(connection));
  state.set_embedded_failure(std::nullopt);
  // Fails only when the registry is broken, which cannot happen here.
  (void)state.set_active(id);
  co_await announce();
  co_return true;
}

boost::asio::awaitable<void> EmbeddedStart::announce() {
  // The history the agent writes: under the configuration's data directory.
  // (Plain statements: GCC 12 mishandles temporaries of a co_await inside a
  // conditional expression.)
  const auto executor = co_await boost::asio::this_coro::executor;
  auto data_dir = commands::data_dir_of(parts_.state.config_path());
  std::expected<std::unique_ptr<HistoryWatcher>, std::string> watcher =
      std::unexpected(std::string());
  if (data_dir) {
    watcher = HistoryWatcher::start(executor, *data_dir / "history", parts_.events, parts_.watcher_options);
  } else {
    watcher = std::unexpected(std::move(data_dir.error()));
  }
  // A started watcher with no slot to go to is destroyed when this coroutine ends.
  if (!watcher) {
    fmt::print(parts_.diagnostics, "history watcher unavailable: {}\n", watcher.error());
    std::fflush(parts_.diagnostics);
  } else if (parts_.watcher_slot) {
    *parts_.watcher_slot = std::move(*watcher);
  }
  parts_.events.emit("embedded:ready", "null");
}

boost::asio::awaitable<void> startup_task(EmbeddedStart& start) {
  auto started = co_await start.ensure_started();
  if (!started) {
    fmt::print(start.diagnostics(), "{}\n", started.error());
    std::fflush(start.diagnostics());
  }
}

}  // namespace tarnwick::dispatch
