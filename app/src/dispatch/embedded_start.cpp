#include "dispatch/embedded_start.hpp"

#include "connection/embedded.hpp"

namespace tarnwick::dispatch {

EmbeddedStarter embedded_starter(EventSink& events) {
  return [&events](std::filesystem::path config_path,
                   std::filesystem::path workspace_dir) -> boost::asio::awaitable<Result<std::shared_ptr<Connection>>> {
    // A start succeeds at most once per process (later changes restart the
    // registered connection), so this is the one map of pending permission
    // answers; the connection keeps it across restarts.
    auto pending = std::make_shared<PendingPermissions>();
    auto started = co_await EmbeddedConnection::start(events, std::move(config_path), std::move(workspace_dir),
                                                      std::move(pending));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return std::shared_ptr<Connection>(std::move(*started));
  };
}

}  // namespace tarnwick::dispatch
