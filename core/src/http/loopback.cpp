/*
 * Decides from the host's text alone, with no name lookup: a bracketed host is judged as IPv6, any
 * other first as IPv4 and then as a name.
 */
#include "http/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace tarnwick::http {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string address(host.substr(1, host.size() - 2));
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 &&
           std::memcmp(&parsed, &in6addr_loopback, sizeof parsed) == 0;
  }
  std::string text(host);
  in_addr v4{};
  // inet_pton takes the dotted-decimal form only, never "127.1" or hex.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // Only one dot is dropped: "localhost." matches, while "localhost.." keeps ten characters and
  // fails the length test.
  if (text.ends_with('.')) text.pop_back();
  constexpr std::string_view kLocalhost = "localhost";
  if (text.size() != kLocalhost.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

}  // namespace tarnwick::http
