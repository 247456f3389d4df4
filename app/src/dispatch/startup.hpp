// The start-up task: brings the built-in agent online after the window is up.
//
// Starts the embedded connection, registers it as "embedded" and makes it the
// active connection, starts the history watcher on history/ in the data
// directory the configuration names (commands::data_dir_of) and finally
// emits "embedded:ready" (payload null). A failed start writes "embedded
// connection unavailable: {}" to `diagnostics` and ends the task with nothing
// registered, no watcher and no event; a watcher that cannot start writes
// "history watcher unavailable: {}" and the task goes on. A started watcher
// follows the data directory of each later rebuild of the agent
// (AppState::agent_rebuilt); one it cannot follow writes the same line and
// keeps the old directory. These two lines are the program's only
// diagnostics.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dispatch/history_watcher.hpp"
#include "errors/core_error.hpp"

namespace tarnwick {
class AppState;
class Connection;
class EventSink;
}  // namespace tarnwick

namespace tarnwick::dispatch {

// Starts the embedded connection (its agent runtime over the configuration
// file, working in the workspace directory). The program's starter also makes
// the connection's pending-permission map, once per process.
using EmbeddedStarter = std::function<boost::asio::awaitable<Result<std::shared_ptr<Connection>>>(
    std::filesystem::path config_path, std::filesystem::path workspace_dir)>;

struct StartupParts {
  AppState& state;
  EventSink& events;
  EmbeddedStarter start_embedded;
  HistoryWatcher::Options watcher_options;
  std::FILE* diagnostics = stderr;
  // Where the started history watcher is kept; it lives as long as its owner.
  std::unique_ptr<HistoryWatcher>* watcher_slot = nullptr;
};

boost::asio::awaitable<void> startup_task(StartupParts parts);

}  // namespace tarnwick::dispatch
