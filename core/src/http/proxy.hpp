// Which proxy a request goes through, read from the environment per request.
//
// libcurl reads most of these variables itself but ignores the upper-case
// HTTP_PROXY (a CGI safety rule that does not apply to a desktop program), so
// the client resolves the proxy here and hands libcurl explicit settings.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::http {

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // libcurl's CURLOPT_NOPROXY list; empty: none
};

// Looks a variable up; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// For an http:// URL: http_proxy, HTTP_PROXY, then all_proxy, ALL_PROXY. For
// https://: https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY. The lower-case
// spelling wins when both are set; an empty value counts as unset. no_proxy
// (then NO_PROXY) is passed through; libcurl matches hosts against it.
ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env);
// The same over the process environment.
ProxyChoice choose_proxy(std::string_view url);

}  // namespace tarnwick::http
