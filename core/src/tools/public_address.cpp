/*
 * Decides whether an IP address lies outside the public internet. IPv4 addresses are compared with
 * a table of ranges; IPv6 addresses that carry an IPv4 address are unpacked and judged by that
 * same table, and the rest are tested against fixed prefixes.
 */
#include "tools/public_address.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnwick::tools {
namespace {

// `base` holds the first octet in its top byte. `prefix` must stay within 1 to 32, since 0 would
// shift a 32-bit value by 32, which is undefined.
struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};

constexpr Ipv4Range kNonPublicIpv4[] = {
    {0x00000000, 8},   // 0.0.0.0/8, "this network"
    {0x0a000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10, shared address space
    {0x7f000000, 8},   // 127.0.0.0/8, loopback
    {0xa9fe0000, 16},  // 169.254.0.0/16, link-local
    {0xac100000, 12},  // 172.16.0.0/12
    {0xc0000000, 24},  // 192.0.0.0/24, protocol assignments
    {0xc0000200, 24},  // 192.0.2.0/24, documentation
    {0xc0a80000, 16},  // 192.168.0.0/16
    {0xc6120000, 15},  // 198.18.0.0/15, benchmarking
    {0xc6336400, 24},  // 198.51.100.0/24, documentation
    {0xcb007100, 24},  // 203.0.113.0/24, documentation
    {0xe0000000, 4},   // 224.0.0.0/4, multicast
    {0xf0000000, 4},   // 240.0.0.0/4, reserved, with broadcast
};

bool is_non_public_ipv4(std::uint32_t address) {
  return std::any_of(std::begin(kNonPublicIpv4), std::end(kNonPublicIpv4),
                     [address](const Ipv4Range& range) {
                       return (address >> (32 - range.prefix)) == (range.base >> (32 - range.prefix));
                     });
}

bool is_non_public_ipv6(const http::Ipv6Address& address) {
  const auto& p = address.pieces;
  auto zero = [&p](std::size_t from, std::size_t to) {
    return std::all_of(p.begin() + from, p.begin() + to, [](std::uint16_t x) { return x == 0; });
  };
  auto joined = [](std::uint16_t high, std::uint16_t low) {
    // Widened first, because a 16-bit value would be promoted to signed int before the shift.
    return (std::uint32_t{high} << 16) | low;
  };
  if (zero(0, 7) && p[7] <= 1) return true;  // :: and ::1
  if (zero(0, 5) && p[5] == 0xffff) return is_non_public_ipv4(joined(p[6], p[7]));
  if (zero(0, 6)) return is_non_public_ipv4(joined(p[6], p[7]));
  if (p[0] == 0x64 && p[1] == 0xff9b && zero(2, 6)) return is_non_public_ipv4(joined(p[6], p[7]));
  if (p[0] == 0x2002) return is_non_public_ipv4(joined(p[1], p[2]));
  return (p[0] & 0xff00) == 0xff00                           // ff00::/8, multicast
         || (p[0] & 0xfe00) == 0xfc00                        // fc00::/7, unique local
         || (p[0] & 0xff80) == 0xfe80                        // fe80::/9
         || (p[0] == 0x64 && p[1] == 0xff9b && p[2] == 1)    // 64:ff9b:1::/48
         || (p[0] == 0x100 && zero(1, 4))                    // 100::/64, discard
         || (p[0] == 0x2001 && (p[1] == 0 || p[1] == 0xdb8)); // Teredo; documentation
}

}  // namespace

bool is_non_public_address(const http::IpAddress& address) {
  if (const auto* v4 = std::get_if<http::Ipv4Address>(&address)) return is_non_public_ipv4(v4->value);
  return is_non_public_ipv6(std::get<http::Ipv6Address>(address));
}

}  // namespace tarnwick::tools
