/*
 * Picks proxy settings by trying variable names in order of preference, with the lookup passed in
 * so that the choice can run over something other than the real environment.
 */
#include "http/proxy.hpp"

#include <cstdlib>
#include <initializer_list>

namespace tarnwick::http {
namespace {

// The value is copied into a string, so the result does not depend on the environment staying
// unchanged; when nothing is set it is empty.
std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool is_https(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  if (url.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env) {
  ProxyChoice choice;
  // Any URL without the https prefix takes the http variables.
  choice.proxy = is_https(url) ? first_set(env, {"https_proxy", "HTTPS_PROXY"})
                               : first_set(env, {"http_proxy", "HTTP_PROXY"});
  // The general variables are a fallback only: with HTTPS_PROXY set, all_proxy is not consulted
  // for an https URL.
  if (choice.proxy.empty()) choice.proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  choice.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
  return choice;
}

ProxyChoice choose_proxy(std::string_view url) {
  return choose_proxy(url, [](const char* name) { return std::getenv(name); });
}

}  // namespace tarnwick::http
