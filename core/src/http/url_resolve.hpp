// Resolving a URL reference against a base URL, with the same parser the
// client sends with, so that what is checked is what is requested.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::http {

// `reference` resolved against the absolute URL `base` by standard reference
// resolution: an absolute path ("/api/x") replaces the base's path, query and
// fragment and keeps its scheme, host and port; an absolute URL replaces the
// base. Fails with the URL parser's message (for a base or a result that is
// not a valid URL).
std::expected<std::string, std::string> resolve_url_reference(std::string_view base,
                                                              std::string_view reference);

// The scheme (lower case) and host of an absolute URL as the client would
// connect to it: IPv4 addresses in their dotted-decimal form whatever form the
// URL wrote them in, an IPv6 address in brackets. Fails with the parser's
// message.
struct UrlAuthority {
  std::string scheme;
  std::string host;
};
std::expected<UrlAuthority, std::string> url_authority(std::string_view url);

}  // namespace tarnwick::http
