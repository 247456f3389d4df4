#include "connection/remote_ws.hpp"

#include <string_view>

#include "http/rest.hpp"
#include "json/json.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kSessionsPath = "/api/sessions";

}  // namespace

RemoteWsConnection::RemoteWsConnection(std::string rest_base_url, std::optional<std::string> auth_token,
                                       std::shared_ptr<http::HttpClient> http)
    : rest_base_url_(std::move(rest_base_url)), auth_token_(std::move(auth_token)), http_(std::move(http)) {}

boost::asio::awaitable<Result<std::vector<SessionSummary>>> RemoteWsConnection::list_sessions() const {
  auto body = co_await http::rest_get(http_, rest_base_url_, std::string(kSessionsPath), auth_token_);
  if (!body) co_return std::unexpected(std::move(body.error()));

  // Read strictly as an array of headers: no partial list.
  auto metas = json::read<std::vector<ConversationMeta>>(*body);
  if (!metas) co_return std::unexpected(http::rest_invalid_response(kSessionsPath, metas.error().display()));

  co_return session_summaries_from_metas(std::move(*metas));
}

}  // namespace tarnwick
