// RemoteWsConnection: a connection to an agent server elsewhere. Prompts travel
// over its WebSocket; listings over a small REST interface on the same host.
//
// This file holds the connection's REST side: its base URL, its optional
// access token and its shared HTTP client, and the REST listing of sessions.
// The WebSocket side joins it when the remote connection is built whole.
//
// Thread safety: the object is immutable after construction; several calls
// may run at once and share the HTTP client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/session_summary.hpp"
#include "errors/core_error.hpp"
#include "http/http_client.hpp"

namespace tarnwick {

class RemoteWsConnection {
 public:
  // `rest_base_url`: an absolute http or https URL on the agent server's host.
  // `auth_token`: sent as "Bearer {}" with every REST request when present.
  RemoteWsConnection(std::string rest_base_url, std::optional<std::string> auth_token,
                     std::shared_ptr<http::HttpClient> http);

  // GET "/api/sessions": the server's session headers as summaries, in the
  // server's order. Fails as http::rest_get says (a token goes over plain
  // http:// only to this machine, and then never through a proxy), or with
  // its invalid-response text when the body is not a list of headers.
  boost::asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() const;

  const std::string& rest_base_url() const { return rest_base_url_; }

 private:
  std::string rest_base_url_;
  std::optional<std::string> auth_token_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace tarnwick
