/*
 * Performs one GET and collects its body under a size limit. The URL is resolved first, then a
 * token, if given, is cleared for that URL before it becomes a header, and only then is the
 * request sent. Every failure ends the coroutine at once with an error that names the path.
 */
#include "http/rest.hpp"

#include <fmt/format.h>

#include "http/loopback.hpp"
#include "http/status_text.hpp"
#include "http/url_resolve.hpp"

namespace tarnwick::http {
namespace {

constexpr std::string_view kTokenRefused =
    "refusing to send the access token over plain http:// to a host that is not loopback; use "
    "https://";

}  // namespace

SecretRoute secret_route(std::string_view url) {
  auto authority = url_authority(url);
  if (!authority) return SecretRoute::Refused;
  // Tested before the scheme, so https to loopback is also Direct.
  if (is_loopback_host(authority->host)) return SecretRoute::Direct;
  if (authority->scheme == "https") return SecretRoute::AsConfigured;
  return SecretRoute::Refused;
}

CoreError rest_invalid_response(std::string_view path, std::string_view detail) {
  return CoreError::other(fmt::format("GET {}: invalid response: {}", path, detail));
}

// The parameters are taken by value because the coroutine may be suspended long after the caller's
// own arguments are gone.
boost::asio::awaitable<Result<std::string>> rest_get(std::shared_ptr<HttpClient> client,
                                                     std::string base_url, std::string path,
                                                     std::optional<std::string> bearer_token,
                                                     std::size_t max_body_bytes) {
  auto failed = [&](std::string_view detail) {
    return std::unexpected(CoreError::other(fmt::format("GET {} failed: {}", path, detail)));
  };

  auto url = resolve_url_reference(base_url, path);
  if (!url)
    co_return std::unexpected(CoreError::other(fmt::format("invalid REST URL: {}", url.error())));

  HttpRequest request{"GET", std::move(*url), {}, {}};
  if (bearer_token) {
    // Judged on the resolved URL, the one the request really goes to, not on base_url. Without a
    // token this step is skipped and the client's usual proxy choice applies.
    SecretRoute route = secret_route(request.url);
    if (route == SecretRoute::Refused) co_return failed(kTokenRefused);
    request.direct = route == SecretRoute::Direct;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *bearer_token));
  }

  // Send and wait for the head.
  auto response = co_await client->send(std::move(request));
  if (!response) co_return failed(response.error().display());

  // An error status ends the call; its body is not read.
  unsigned status = response->status();
  // Redirects fail here too, since the client hands a 3xx back unfollowed.
  if (status < 200 || status > 299)
    co_return failed(fmt::format("HTTP {}", status_with_reason(status)));

  std::string body;
  for (;;) {
    auto chunk = co_await response->read_chunk();
    if (!chunk) co_return std::unexpected(rest_invalid_response(path, chunk.error().display()));
    if (!*chunk) break;
    // Subtracting keeps the test free of overflow, and the difference cannot wrap because body
    // never exceeds the limit. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3
    // is refused before it is appended.
    if ((*chunk)->size() > max_body_bytes - body.size()) {
      co_return std::unexpected(
          rest_invalid_response(path, fmt::format("body longer than {} bytes", max_body_bytes)));
    }
    body += **chunk;
  }
  co_return body;
}

}  // namespace tarnwick::http
