/*
 * Routes each page request to the part that answers it, and owns those parts from start-up to
 * shutdown. Construction builds the application state from the prepared paths, shares it with the
 * start-up work and the dispatcher, and spawns the start-up task last. A request is tried in turn
 * as an update call, a plug-in call and a command, and gets the not-found error when the
 * dispatcher does not know its name.
 */
#include "dispatch/backend.hpp"

#include "connection/event_sink.hpp"
#include "state/app_state.hpp"

namespace tarnwick::dispatch {

std::expected<std::unique_ptr<Backend>, std::string> Backend::setup(runtime::Runtime& runtime, EventSink& events,
                                                                    PluginHost& plugins, Options options) {
  auto paths = user_paths();
  if (!paths) return std::unexpected(paths.error());
  if (auto prepared = prepare_user_files(*paths); !prepared) return std::unexpected(prepared.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Backend>(new Backend(runtime, events, plugins, std::move(*paths), std::move(options)));
}

// Members are initialised in declaration order: state_ reads paths_, not the moved-from parameter,
// and watcher_ already exists when embedded_ takes its address.
Backend::Backend(runtime::Runtime& runtime, EventSink& events, PluginHost& plugins, UserPaths paths,
                 Options options)
    : paths_(std::move(paths)),
      state_(std::make_unique<AppState>(paths_.config_path, paths_.workspace_dir, paths_.connections_path)),
      events_(events),
      plugins_(plugins),
      embedded_(StartupParts{*state_, events_, std::move(options.start_embedded), std::move(options.watcher),
                             options.diagnostics, &watcher_}),
      dispatcher_(commands::Context{*state_, events, &embedded_}, runtime.executor(), std::move(options.lookup)),
      startup_(runtime.executor()),
      updater_(std::move(options.updater)),
      plugin_tasks_(runtime.executor()) {
  startup_.spawn(startup_task(embedded_));
}

Backend::~Backend() = default;

namespace {

boost::asio::awaitable<void> answer_update_call(std::shared_ptr<updater::PagePlugin> plugin, bool install,
                                                commands::Json args, EventSink& events, Responder respond) {
  // Named steps, not a conditional over two co_awaits: g++ 12 mishandles the temporaries of the latter.
  updater::PagePlugin::Answer answer;
  if (install) {
    auto emit = [&events](std::string_view event, std::string payload) { events.emit(event, std::move(payload)); };
    answer = co_await plugin->download_and_install(std::move(args), std::move(emit));
  } else {
    answer = co_await plugin->check();
  }
  if (answer) {
    respond(std::move(*answer));
  } else {
    respond(std::unexpected(commands::Json(std::move(answer.error()))));
  }
}

}  // namespace

void Backend::handle(std::string_view name, commands::Json args, Responder respond) {
  const bool check = name == "plugin:updater|check";
  // Without updater_, both names go on to the plug-in test below.
  if (updater_ && (check || name == "plugin:updater|download_and_install")) {
    plugin_tasks_.spawn(answer_update_call(updater_, !check, std::move(args), events_, std::move(respond)));
    return;
  }
  if (is_plugin_call(name)) {
    respond(call_plugin(name, args, plugins_, events_));
    return;
  }
  // The responder is moved in only when the name is found.
  auto shared = std::make_shared<Responder>(std::move(respond));
  // When invoke returns false it has dropped the lambda and that copy of the pointer; the copy
  // kept here still reaches the responder for the not-found answer.
  if (!dispatcher_.invoke(name, std::move(args), [shared](commands::Answer answer) { (*shared)(std::move(answer)); }))
    (*shared)(std::unexpected(commands::Json(Dispatcher::not_found_text(name))));
}

boost::asio::awaitable<void> Backend::shutdown() {
  // The start-up parts hold watcher_'s address, so their task has to end before watcher_ is tested
  // below.
  co_await startup_.shutdown();
  co_await plugin_tasks_.shutdown();
  co_await dispatcher_.shutdown();
  if (watcher_) co_await watcher_->shutdown();
}

}  // namespace tarnwick::dispatch
