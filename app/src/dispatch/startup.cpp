#include "dispatch/startup.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "commands/config_file.hpp"
#include "connection/connection.hpp"
#include "connection/event_sink.hpp"
#include "state/app_state.hpp"

namespace tarnwick::dispatch {

boost::asio::awaitable<void> startup_task(StartupParts parts) {
  AppState& state = parts.state;
  auto started = co_await parts.start_embedded(state.config_path(), state.workspace_dir());
  if (!started) {
    fmt::print(parts.diagnostics, "embedded connection unavailable: {}\n", started.error().display());
    std::fflush(parts.diagnostics);
    co_return;
  }
  std::shared_ptr<Connection> connection = std::move(*started);
  const std::string id = connection->id();
  state.insert_connection(std::move(connection));
  // Fails only when the registry is broken, which cannot happen here.
  (void)state.set_active(id);

  // The history the agent writes: under the configuration's data directory.
  // (Plain statements: GCC 12 mishandles temporaries of a co_await inside a
  // conditional expression.)
  const auto executor = co_await boost::asio::this_coro::executor;
  auto data_dir = commands::data_dir_of(state.config_path());
  std::expected<std::unique_ptr<HistoryWatcher>, std::string> watcher =
      std::unexpected(std::string());
  if (data_dir) {
    watcher = HistoryWatcher::start(executor, *data_dir / "history", parts.events,
                                    std::move(parts.watcher_options));
  } else {
    watcher = std::unexpected(std::move(data_dir.error()));
  }
  if (!watcher) {
    fmt::print(parts.diagnostics, "history watcher unavailable: {}\n", watcher.error());
    std::fflush(parts.diagnostics);
  } else if (parts.watcher_slot) {
    // A rebuilt agent may keep its history elsewhere: the watcher follows.
    // The slot's owner stops every command before the watcher.
    HistoryWatcher& kept = **watcher;
    state.set_on_agent_rebuilt([&kept, &state, diagnostics = parts.diagnostics] {
      auto dir = commands::data_dir_of(state.config_path());
      std::expected<void, std::string> followed = std::unexpected(std::string());
      if (dir) {
        followed = kept.watch(*dir / "history");
      } else {
        followed = std::unexpected(std::move(dir.error()));
      }
      if (!followed) {
        fmt::print(diagnostics, "history watcher unavailable: {}\n", followed.error());
        std::fflush(diagnostics);
      }
    });
    *parts.watcher_slot = std::move(*watcher);
  }
  parts.events.emit("embedded:ready", "null");
}

}  // namespace tarnwick::dispatch
