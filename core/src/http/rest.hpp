// GET requests to a small JSON REST interface, as a remote agent server
// offers one: a path resolved against the server's base URL, an optional
// bearer token, and the texts every failure is reported with.
//
// The token is a secret. It goes over https to any host, and over plain http
// only to this machine (see loopback.hpp); a request for this machine that
// carries it always connects directly, never through a proxy from the
// environment: the proxy would read it in the clear and would reach its own
// machine, not ours.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "http/http_client.hpp"

namespace tarnwick::http {

// How a request carrying a secret may travel to a URL.
enum class SecretRoute {
  AsConfigured,  // https to another host: through the environment's proxy, if any
  Direct,        // this machine, either scheme: never through a proxy
  Refused,       // plain http to another host, or a URL that does not parse
};
SecretRoute secret_route(std::string_view url);

// The longest body rest_get reads: a larger one is an invalid response, not
// memory exhausted by a broken or hostile server.
inline constexpr std::size_t kRestMaxBodyBytes = std::size_t{64} << 20;

// GET `path` (beginning with "/") resolved against `base_url`, with
// "Authorization: Bearer {token}" when a token is given. Completes with the
// whole body of a 2xx answer. Fails with `Other` and one of
//   "invalid REST URL: {}"          the path does not resolve (parser's text)
//   "GET {} failed: {}"             no answer (the client's failure), or a
//                                   token the route above refuses
//   "GET {} failed: HTTP {}"        a status outside 200..299 (status_with_reason);
//                                   its body is not read
//   "GET {}: invalid response: {}"  the body could not be read, or is longer
//                                   than `max_body_bytes`
// where the first placeholder is `path`, never the full URL, and the token
// shows in none of them.
boost::asio::awaitable<Result<std::string>> rest_get(std::shared_ptr<HttpClient> client,
                                                     std::string base_url, std::string path,
                                                     std::optional<std::string> bearer_token,
                                                     std::size_t max_body_bytes = kRestMaxBodyBytes);

// "GET {path}: invalid response: {detail}", for a body that does not decode.
CoreError rest_invalid_response(std::string_view path, std::string_view detail);

}  // namespace tarnwick::http
