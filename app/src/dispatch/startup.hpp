// The built-in agent's start: once by the start-up task after the window is
// up, and again by a command (restart_agent) while a failed start left none
// running.
//
// A start starts the embedded connection, registers it as "embedded" and
// makes it the active connection, starts the history watcher on history/ in
// the data directory the configuration names (commands::data_dir_of) and
// finally emits "embedded:ready" (payload null). A failed start registers
// nothing, starts no watcher, keeps its reason in the application state
// (which the connection resolver answers with) and emits "embedded:failed"
// with the reason's text (commands::embedded_unavailable_text) as a JSON
// string. A watcher that cannot start writes "history watcher unavailable:
// {}" to `diagnostics` and the start goes on.
//
// The start-up task writes "embedded connection unavailable: {}" to
// `diagnostics` when its start fails. These two lines are the program's only
// diagnostics.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/embedded_launcher.hpp"
#include "dispatch/history_watcher.hpp"
#include "errors/core_error.hpp"
#include "runtime/mutex.hpp"

namespace tarnwick {
class AppState;
class Connection;
class EventSink;
}  // namespace tarnwick

namespace tarnwick::dispatch {

// Starts the embedded connection (its agent runtime over the configuration
// file, working in the workspace directory).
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

// The one way the built-in agent is started. Thread safety: ensure_started
// may be called from any thread; starts are serialised. The parts' state,
// sink and watcher slot must outlive it; the slot is written only by a start.
class EmbeddedStart final : public commands::EmbeddedLauncher {
 public:
  explicit EmbeddedStart(StartupParts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<std::expected<bool, std::string>> ensure_started() override;

  std::FILE* diagnostics() const { return parts_.diagnostics; }

 private:
  // After a successful start: the history watcher, then "embedded:ready".
  boost::asio::awaitable<void> announce();

  StartupParts parts_;
  runtime::Mutex starting_;
};

// The start-up task: the first start, and its diagnostics line when it fails.
boost::asio::awaitable<void> startup_task(EmbeddedStart& start);

}  // namespace tarnwick::dispatch
