// What the client sends: method, URL, headers and body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_failure.hpp"

namespace tarnwick::http {

// Header fields in the order they are sent or were received. Names compare
// case-insensitively; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (any case), or nullopt.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"; others are refused
  std::string url;             // http:// or https://
  HeaderList headers;          // sent after the client's own, in this order
  std::string body;            // sent as is (POST only)
  // Connect straight to the URL's host, whatever the proxy variables say.
  bool direct = false;
};

// Refuses a header whose name is not an HTTP token or whose value holds CR, LF
// or NUL, so that a value read with a stray newline cannot smuggle headers in.
// The failure names the field but never shows its value (it may be a key).
std::optional<HttpFailure> validate_headers(const HeaderList& headers);

}  // namespace tarnwick::http
