#include "connection/remote_ws.hpp"

#include <string_view>

#include "connection/remote_rest.hpp"

namespace tarnwick {
RemoteWsConnection::RemoteWsConnection(std::string rest_base_url, std::optional<std::string> auth_token,
                                       std::shared_ptr<http::HttpClient> http)
    : rest_base_url_(std::move(rest_base_url)), auth_token_(std::move(auth_token)), http_(std::move(http)) {}

boost::asio::awaitable<Result<std::vector<SessionSummary>>> RemoteWsConnection::list_sessions() const {
  co_return co_await RemoteRest(rest_base_url_, auth_token_, http_).list_sessions();
}

}  // namespace tarnwick
