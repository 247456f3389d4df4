// Which addresses web fetching may reach.
//
// Pure and thread-safe.
#pragma once

#include "http/ip_address.hpp"

namespace tarnwick::tools {

// True for an address that is not publicly routable, which `web_fetch`
// refuses to reach. IPv4: 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10 (shared),
// 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, the three
// documentation networks, 192.168.0.0/16, 198.18.0.0/15 (benchmarking),
// multicast 224.0.0.0/4 and reserved 240.0.0.0/4 (255.255.255.255 included).
// IPv6, in this order: :: and ::1; an IPv4 address embedded in
// ::ffff:0:0/96 (mapped), in any other address whose first 96 bits are zero
// (compatible), in 64:ff9b::/96 (NAT64) or in 2002::/16 (6to4, bits 16 to
// 47), judged as IPv4; then ff00::/8, fc00::/7, fe80::/9 (link-local and
// site-local), 64:ff9b:1::/48, 100::/64, 2001::/32 (Teredo, refused whole:
// its embedded server address says nothing of where packets go) and
// 2001:db8::/32. Every other address is public.
bool is_non_public_address(const http::IpAddress& address);

}  // namespace tarnwick::tools
