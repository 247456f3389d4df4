// Backend: what both front ends (the window and the bridge harness) run
// behind the page: the first-run files, the application state, the start-up
// task, the dispatcher and the plug-in operations.
//
// `setup` is the setup hook: it creates the missing per-user files, places the
// application state and starts the start-up task without waiting for it. A
// front end then hands every page request to `handle`, which answers through
// the responder exactly once: a plug-in operation, a command, or the failure
// "Command {} not found".
//
// Lifetime: the runtime, the event sink and the plug-in host outlive the
// backend; `shutdown` is awaited before the backend is destroyed.
#pragma once

#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/first_run.hpp"
#include "dispatch/plugins.hpp"
#include "dispatch/startup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "updater/page_plugin.hpp"

namespace tarnwick::dispatch {

class Backend {
 public:
  struct Options {
    Dispatcher::Lookup lookup;       // the command table
    EmbeddedStarter start_embedded;  // the embedded connection's start
    HistoryWatcher::Options watcher;
    std::FILE* diagnostics = stderr;
    // The self-update plug-in's two page calls; without it they fail.
    std::shared_ptr<updater::PagePlugin> updater;
  };

  // Fails with the hook's error text (see prepare_user_files).
  static std::expected<std::unique_ptr<Backend>, std::string> setup(runtime::Runtime& runtime, EventSink& events,
                                                                    PluginHost& plugins, Options options);
  ~Backend();

  // Answers one page request through `respond`, exactly once, on some thread.
  void handle(std::string_view name, commands::Json args, Responder respond);

  AppState& state() { return *state_; }
  const UserPaths& paths() const { return paths_; }

  // Stops the start-up task, the dispatcher and the history watcher.
  boost::asio::awaitable<void> shutdown();

 private:
  Backend(runtime::Runtime& runtime, EventSink& events, PluginHost& plugins, UserPaths paths, Options options);

  UserPaths paths_;
  std::unique_ptr<AppState> state_;
  EventSink& events_;
  PluginHost& plugins_;
  std::unique_ptr<HistoryWatcher> watcher_;
  EmbeddedStart embedded_;
  Dispatcher dispatcher_;
  runtime::TaskGroup startup_;
  std::shared_ptr<updater::PagePlugin> updater_;
  runtime::TaskGroup plugin_tasks_;  // the updater's calls, which wait on the network
};

}  // namespace tarnwick::dispatch
