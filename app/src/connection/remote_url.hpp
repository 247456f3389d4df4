// How a stored remote connection's URL becomes the two URLs the connection
// uses: the WebSocket it speaks ACP over ("/ws" on the server's host) and the
// base its REST calls resolve against (the host's root).
//
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"

namespace tarnwick {

struct RemoteUrls {
  std::string ws_url;     // ws:// or wss://, path "/ws"
  std::string rest_base;  // http:// or https://, path "/"
};

// Trims white space and every trailing "/", parses the rest as an absolute
// URL, and keeps its user name, password, host, port (unless it becomes the
// new scheme's default), query and fragment in both results; any path is
// discarded. http and ws give plain URLs, https and wss secure ones. Fails
// with `Other`:
//   "invalid URL '{}': {}"   the stored text (password hidden) and the parser's reason
//   "unsupported URL scheme '{}' — use http(s):// or ws(s)://"
Result<RemoteUrls> remote_urls(std::string_view stored_url);

// The text with the password of a URL's user information replaced by "***",
// so that no text shown (connection list, error messages) carries it. Works
// on text that does not parse as a URL, too; other text comes back as is.
std::string redact_url_password(std::string_view text);

}  // namespace tarnwick
