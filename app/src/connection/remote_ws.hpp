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
  // server's order. Fails with `Other` and one of the texts
  //   "invalid REST URL: {}", "GET {} failed: {}", "GET {} failed: HTTP {}",
  //   "GET {}: invalid response: {}"
  // where the first placeholder of the GET texts is the path. A token is never
  // sent over plain http:// to a host that is not loopback: such a call fails
  // with the second text before connecting.
  boost::asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() const;

  const std::string& rest_base_url() const { return rest_base_url_; }

 private:
  std::string rest_base_url_;
  std::optional<std::string> auth_token_;
  std::shared_ptr<http::HttpClient> http_;
};

// The path resolved against the base URL as a URL reference: an absolute path
// replaces the base's path and keeps its scheme, host and port. Fails with the
// URL parser's message.
std::expected<std::string, std::string> resolve_rest_url(const std::string& base, const std::string& path);

// "401 Unauthorized"; "<unknown status code>" after the number when the status
// has no standard reason phrase.
std::string status_with_reason(unsigned status);

}  // namespace tarnwick
