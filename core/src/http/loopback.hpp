// Whether a URL's host is this machine: the rule that decides where a secret
// may go over plain http, and that it never goes there through a proxy.
#pragma once

#include <string_view>

namespace tarnwick::http {

// `host` as url_authority gives it. True for an IPv4 address in 127.0.0.0/8
// (dotted decimal), the IPv6 address ::1 (in brackets) and the name
// "localhost" (any case, with or without the root's trailing dot); false for
// every other name, whatever it resolves to: "127.evil.example" or
// "127.0.0.1.nip.io" are names someone else's DNS answers for.
bool is_loopback_host(std::string_view host);

}  // namespace tarnwick::http
