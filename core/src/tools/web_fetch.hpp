// web_fetch: reads one public http(s) resource as plain text.
//
// A call parses the URL (http/url.hpp), refuses any host that is or resolves
// to a non-public address (public_address.hpp), and fetches with a fresh HTTP
// client of its own that goes direct (proxy variables are ignored: through a
// proxy the address checks would govern nothing), connects only to the
// address it checked (a name is pinned to the first address of its checked
// answer; every peer is judged again before connecting and before the request
// is written), never follows a redirect (it reports it), accepts only
// text-like content, reads at most kWebFetchBodyCap bytes and turns HTML into
// text (html_text.hpp). The turn's cancellation ends a call at any wait after
// its arguments are read, closing its connection.
//
// Thread safety: one tool object serves concurrent calls; each call builds
// and drops its own client, so nothing (connections, pinned names) is shared
// between calls or with any other client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/ip_address.hpp"
#include "json/schema.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

inline constexpr std::size_t kWebFetchBodyCap = 262144;  // 256 KiB

struct WebFetchArgs {
  std::string url;
};
constexpr auto json_schema(json::tag_t<WebFetchArgs>) {
  return json::record<WebFetchArgs>("WebFetchArgs", json::required("url", &WebFetchArgs::url));
}

// A blocking lookup of a host name's addresses, in the resolver's order; the
// failure is the resolver's own description. Runs on the blocking pool of
// the runtime the call runs on.
using HostResolver = std::function<std::expected<std::vector<http::IpAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo, IPv4 and IPv6, stream sockets).
std::expected<std::vector<http::IpAddress>, std::string> resolve_with_system(
    const std::string& host, std::uint16_t port);

// What production leaves at its defaults and tests replace, so that they can
// reach loopback servers and wait less.
struct WebFetchOptions {
  HostResolver resolver = resolve_with_system;
  // True for an address the fetch must not reach; applied to address
  // literals, to every resolved address and to every peer connected to.
  std::function<bool(const http::IpAddress&)> refuse_address = is_refused_by_default;
  // The whole exchange: connecting, sending, the response head and the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Test hook: a PEM file of CA certificates trusted besides the system's.
  std::string extra_ca_file;

  static bool is_refused_by_default(const http::IpAddress& address);
};

class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(WebFetchOptions options = {});

  ToolDefinition definition() const override;
  // The result is the text alone, with "\n[content truncated at 262144 bytes]\n"
  // after it when the body reached the cap. Failures: ParseError for
  // unreadable arguments; ToolExecutionError for everything else, among them
  // "web_fetch cancelled".
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 1, per_arguments 0, kind fetch}
  ToolDescriptor descriptor() const override;

 private:
  WebFetchOptions options_;
};

}  // namespace tarnwick::tools
