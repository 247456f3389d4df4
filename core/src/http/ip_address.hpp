// IP addresses as plain values: what a URL's host literal, a resolver's answer
// and a connected socket's peer are compared as.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct sockaddr;

namespace tarnwick::http {

struct Ipv4Address {
  std::uint32_t value = 0;  // host byte order: 127.0.0.1 is 0x7f000001
  auto operator<=>(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};  // the eight 16-bit groups, first to last
  auto operator<=>(const Ipv6Address&) const = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// The conventional text form: dotted decimal for IPv4; for IPv6 the RFC 5952
// form (lower-case hex, the first longest run of two or more zero groups
// written "::"), with an IPv4-mapped address ending in dotted decimal
// ("::ffff:10.0.0.1"). No brackets.
std::string to_string(const IpAddress& address);

// IPv6 in the URL Standard's serialisation: as RFC 5952, but never with a
// dotted-decimal tail ("::ffff:a00:1"). No brackets.
std::string to_url_text(const Ipv6Address& address);

// The address of an AF_INET or AF_INET6 socket address; nullopt for any other
// family or a null pointer.
std::optional<IpAddress> address_from_sockaddr(const sockaddr* address);

// Strictly conventional text only (what inet_pton accepts: dotted decimal with
// four parts, or IPv6 without brackets or zone); nullopt otherwise.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace tarnwick::http
