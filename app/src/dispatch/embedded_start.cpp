#include "dispatch/embedded_start.hpp"

#include "connection/connection.hpp"

namespace tarnwick::dispatch {

EmbeddedStarter embedded_starter(EventSink&) {
  return [](std::filesystem::path, std::filesystem::path) -> boost::asio::awaitable<Result<std::shared_ptr<Connection>>> {
    co_return std::unexpected(CoreError::other("the embedded connection is not part of this build yet"));
  };
}

}  // namespace tarnwick::dispatch
