#include "connection/remote_url.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "text/unicode.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kHidden = "***";

struct SchemePair {
  std::string_view ws;
  std::string_view rest;
};

std::optional<SchemePair> scheme_pair(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return SchemePair{"ws", "http"};
  if (scheme == "wss" || scheme == "https") return SchemePair{"wss", "https"};
  return std::nullopt;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "ws" || scheme == "http" ? 80 : 443; }

http::Url with_scheme(http::Url url, std::string_view scheme, std::vector<std::string> path) {
  // The parser has already dropped the old scheme's default port; a port
  // that equals the new scheme's default goes the same way.
  if (url.port && *url.port == default_port(scheme)) url.port.reset();
  url.scheme = std::string(scheme);
  url.path = std::move(path);
  return url;
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string redact_url_password(std::string_view text) {
  // A password typed raw may hold any character, the authority's delimiters
  // ("/", "?", "#", "\\") and "@" among them, so its end cannot be found by
  // parsing: everything from the user name's ":" to the text's last "@" is
  // hidden. A URL whose path, query or fragment holds an "@" after a ":"
  // shows less than it could, never a password.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  // Where the user information starts: after "scheme:" and its slashes, when
  // the text has a scheme; else at the start ("user:pw@host" without one).
  std::size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos || start > at) return std::string(text);
  bool slashes = false;
  const std::size_t colon = text.find(':', start);
  if (colon != std::string_view::npos && colon > start && colon < at) {
    bool scheme = true;
    for (std::size_t i = start; i < colon; ++i) scheme = scheme && is_scheme_char(text[i], i == start);
    if (scheme) {
      start = colon + 1;
      while (start < at && (text[start] == '/' || text[start] == '\\')) {
        ++start;
        slashes = true;
      }
    }
  }
  const std::string_view userinfo = text.substr(start, at - start);
  const std::size_t separator = userinfo.find(':');
  std::string out(text.substr(0, start));
  if (separator != std::string_view::npos) {
    out += userinfo.substr(0, separator + 1);
  } else if (slashes || start == 0) {
    // A user name alone.
    return std::string(text);
  }
  // Else "user:pw@host" read as scheme "user": what follows is the password.
  out += kHidden;
  out += text.substr(at);
  return out;
}

Result<RemoteUrls> remote_urls(std::string_view stored_url) {
  std::string_view trimmed = text::trim(stored_url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);

  auto parsed = http::parse_url(trimmed);
  if (!parsed) {
    return std::unexpected(CoreError::other(
        fmt::format("invalid URL '{}': {}", redact_url_password(stored_url), parsed.error())));
  }
  auto schemes = scheme_pair(parsed->scheme);
  if (!schemes) {
    return std::unexpected(CoreError::other(fmt::format(
        "unsupported URL scheme '{}' — use http(s):// or ws(s)://", parsed->scheme)));
  }
  RemoteUrls urls;
  urls.ws_url = with_scheme(*parsed, schemes->ws, {"ws"}).href();
  urls.rest_base = with_scheme(std::move(*parsed), schemes->rest, {""}).href();
  return urls;
}

}  // namespace tarnwick
