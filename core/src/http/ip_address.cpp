/*
 * Converts IP addresses between socket structures, text and the plain value types. Network byte
 * order is undone on the way in, so the formatting code works on host-order numbers alone. Parsed
 * IPv6 text passes through a sockaddr_in6, which leaves one place that assembles the eight groups.
 */
#include "http/ip_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tarnwick::http {
namespace {

// The top byte comes first: 0x7f000001 gives 127.0.0.1.
std::string dotted(std::uint32_t value) {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff,
                     value & 0xff);
}

// RFC 5952: the first longest run of two or more zero groups becomes "::".
std::string compressed_hex(const Ipv6Address& address) {
  constexpr std::size_t groups = 8;
  // A start equal to the group count means no run was found; the output loop never reaches that
  // index.
  std::size_t best_start = groups;
  std::size_t best_length = 1;  // a single zero group is never compressed
  for (std::size_t i = 0; i < groups;) {
    if (address.pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups && address.pieces[end] == 0) ++end;
    // Strictly greater, so that the first of two equally long runs is kept.
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string out;
  for (std::size_t i = 0; i < groups; ++i) {
    if (i == best_start) {
      // The group before the run has already written its own colon, so one more completes the
      // "::"; at index 0 there is none, so both are written. For 2001:db8:0:0:0:0:0:1 the run
      // starts at 2 with length 5: i moves to 6, the loop's increment makes it 7, and the result
      // is 2001:db8::1.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address.pieces[i]);
    if (i + 1 < groups) out += ':';
  }
  return out;
}

bool is_ipv4_mapped(const Ipv6Address& address) {
  for (std::size_t i = 0; i < 5; ++i) {
    if (address.pieces[i] != 0) return false;
  }
  return address.pieces[5] == 0xffff;
}

}  // namespace

std::string to_url_text(const Ipv6Address& address) { return compressed_hex(address); }

std::string to_string(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return dotted(v4->value);
  const auto& v6 = std::get<Ipv6Address>(address);
  if (!is_ipv4_mapped(v6)) return compressed_hex(v6);
  // Groups 0x0a00 and 0x0001 join to 0x0a000001, printed as 10.0.0.1.
  std::uint32_t tail = (std::uint32_t{v6.pieces[6]} << 16) | v6.pieces[7];
  return "::ffff:" + dotted(tail);
}

std::optional<IpAddress> address_from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    // Copied out instead of cast, which avoids alignment and aliasing trouble; the caller's
    // storage must hold the full structure for its family.
    std::memcpy(&v4, address, sizeof v4);
    return Ipv4Address{ntohl(v4.sin_addr.s_addr)};
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    Ipv6Address out;
    for (std::size_t i = 0; i < 8; ++i) {
      out.pieces[i] = static_cast<std::uint16_t>((v6.sin6_addr.s6_addr[2 * i] << 8) |
                                                 v6.sin6_addr.s6_addr[2 * i + 1]);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton stops at the first NUL, so text with more after one would otherwise be accepted on
  // its prefix.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(text);
  in_addr v4;
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return Ipv4Address{ntohl(v4.s_addr)};
  sockaddr_in6 v6{};
  // address_from_sockaddr chooses its branch by this field.
  v6.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, copy.c_str(), &v6.sin6_addr) == 1) {
    return address_from_sockaddr(reinterpret_cast<const sockaddr*>(&v6));
  }
  return std::nullopt;
}

}  // namespace tarnwick::http
