// Url: an absolute URL as the WHATWG URL Standard's basic URL parser reads it
// when there is no base URL, and its serialisation.
//
// The whole no-base parser is here (special and non-special schemes, file
// URLs, opaque paths, credentials, IPv4 in any numeric notation, IPv6, and
// internationalised domain names through ICU's UTS #46 processing with the
// Standard's flags), so a URL is accepted or refused, and written back, the
// way a browser does. Relative references are refused: there is no base.
// Hosts and domains are never looked up here.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/ip_address.hpp"

namespace tarnwick::http {

struct UrlHost {
  enum class Kind : std::uint8_t {
    Domain,  // `name` is ASCII, lower case (special schemes)
    Ipv4,    // `address`
    Ipv6,    // `address`
    Opaque,  // `name`, percent-encoded as written (non-special schemes)
    Empty,   // "file:///x", "foo://" and the like
  };
  Kind kind = Kind::Empty;
  std::string name;
  IpAddress address;

  bool is_address() const { return kind == Kind::Ipv4 || kind == Kind::Ipv6; }
  // As the URL writes it: an IPv6 address in brackets, IPv4 dotted decimal.
  std::string serialize() const;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  // A URL such as "mailto:x" has an opaque path (one text); every other URL a
  // list of segments.
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The serialisation (what a browser's `href` shows).
  std::string href() const;
  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // `port`, else the scheme's default port; nullopt for a scheme without one.
  std::optional<std::uint16_t> port_or_default() const;
};

// Parses `input` (UTF-8). The failure is a short reason such as "empty host",
// "invalid port number" or "relative URL without a base".
std::expected<Url, std::string> parse_url(std::string_view input);

}  // namespace tarnwick::http
