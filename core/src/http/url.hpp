// Reading a URL the way the client will: with libcurl's own parser, so that a
// check made on the result holds for the request that follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

// The URL's scheme in lower case ("http", "https", ...), or nothing when the
// text is not a URL libcurl accepts (leading white space, no scheme, a space
// in the host...): such a URL cannot be requested either.
std::optional<std::string> url_scheme(std::string_view url);

}  // namespace tarnwick::http
