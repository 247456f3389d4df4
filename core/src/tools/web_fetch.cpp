/*
 * Turns one URL into text in a chain where each step runs only if the one before it accepted.
 * WebFetchTool::call reads the arguments and races fetch() against the turn's cancellation.
 * fetch() parses the URL, has check_host() judge the destination before a client exists, then
 * hands the resulting pin and the same refusal predicate to a new client. Status, content type and
 * body are then examined in that order, so an unwanted answer is dropped before its body is read.
 * Failures inside fetch() and check_host() are worded here and wrapped by failed().
 */
#include "tools/web_fetch.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/http_client.hpp"
#include "http/status_text.hpp"
#include "http/url.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/race.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "tool_api/arguments.hpp"
#include "tools/html_text.hpp"
#include "tools/public_address.hpp"

namespace tarnwick::tools {
namespace {

namespace asio = boost::asio;

using Refuse = std::function<bool(const http::IpAddress&)>;

CoreError failed(std::string text) { return CoreError::tool_execution_error(std::move(text)); }

// A header value as text: only when every byte is visible ASCII, a space or a
// tab; anything else counts as absent.
std::optional<std::string_view> visible_ascii(std::optional<std::string_view> value) {
  // Callers cannot tell a missing header from one with other bytes, so each supplies its own
  // fallback.
  if (!value) return std::nullopt;
  // Bytes of 0x80 and above fail whether char is signed or not: they are either negative, below
  // 0x20, or above 0x7e.
  bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
  return visible ? value : std::nullopt;
}

enum class BodyKind { Html, Text };

// The kind of body a Content-Type value (already lower-cased) announces, or
// nullopt for one web_fetch does not read. The charset is never used.
std::optional<BodyKind> body_kind(std::string_view type) {
  // Must come before the text test: "text/html" also starts with "text/" and
  // "application/xhtml+xml" also contains "xml", so the other order would return such pages with
  // their markup.
  if (type.find("text/html") != std::string_view::npos ||
      type.find("application/xhtml") != std::string_view::npos) {
    return BodyKind::Html;
  }
  // An empty type means the header was absent or not visible ASCII, and the body is then read as
  // plain text. Substring tests admit structured types too: "application/ld+json" is Text, while
  // "image/png" matches nothing and gives nullopt.
  if (type.empty() || type.starts_with("text/") || type.find("json") != std::string_view::npos ||
      type.find("xml") != std::string_view::npos) {
    return BodyKind::Text;
  }
  return std::nullopt;
}

// The connection's target once the host is judged: the port, and the address
// a name was checked at (none for an address literal, which is connected to
// as it stands).
struct Target {
  std::uint16_t port = 0;
  std::optional<http::PinnedHost> pin;
};

// Both parameters are taken by value so that they live in the coroutine's frame; `host` below
// refers into that copy and is still used after the lookup has suspended.
asio::awaitable<Result<Target>> check_host(http::Url url, WebFetchOptions options) {
  const http::UrlHost& host = *url.host;  // http and https URLs always have one
  // Both dereferences rely on fetch() having let only http and https through.
  Target target{*url.port_or_default(), std::nullopt};
  // A literal needs no lookup and leaves the pin empty. The client's allow_peer hook still judges
  // the peer.
  if (host.is_address()) {
    if (options.refuse_address(host.address)) {
      co_return std::unexpected(failed(fmt::format(
          "Refusing to fetch {}: address is not publicly routable", host.serialize())));
    }
    co_return target;
  }
  // Named, not a temporary inside the co_await: g++ 12 mishandles the
  // lifetime of a capturing lambda there.
  auto lookup = [resolver = options.resolver, name = host.name, port = target.port] {
    return resolver(name, port);
  };
  // The answer has two layers: the outer one fails when the blocking job itself fails, the inner
  // one when the resolver reports an error. Both are worded the same way for the caller.
  auto answer = co_await runtime::spawn_blocking(std::move(lookup));
  if (!answer) {
    co_return std::unexpected(
        failed(fmt::format("Failed to resolve host '{}': {}", host.name, answer.error().display())));
  }
  if (!*answer) {
    co_return std::unexpected(
        failed(fmt::format("Failed to resolve host '{}': {}", host.name, answer->error())));
  }
  const std::vector<http::IpAddress>& addresses = **answer;
  if (addresses.empty()) {
    co_return std::unexpected(
        failed(fmt::format("Host '{}' did not resolve to any address", host.name)));
  }
  // One refused address refuses the whole host, even when the first address, the only one that
  // would be used, is acceptable.
  for (const auto& address : addresses) {
    if (options.refuse_address(address)) {
      co_return std::unexpected(failed(fmt::format(
          "Refusing to fetch {}: resolves to non-public address {}", host.name,
          http::to_string(address))));
    }
  }
  // The empty list has returned above, so front() exists. Pinning it makes the connection use the
  // answer just judged; a second lookup could give a different one.
  target.pin = http::PinnedHost{host.name, target.port, addresses.front()};
  co_return target;
}

// Everything after the arguments: raced against the turn's cancellation.
asio::awaitable<Result<std::string>> fetch(std::string url_text, WebFetchOptions options) {
  auto url = http::parse_url(url_text);
  if (!url) {
    co_return std::unexpected(failed(fmt::format("Invalid URL '{}': {}", url_text, url.error())));
  }
  // Has to precede check_host(), which takes a host and a port for granted.
  if (url->scheme != "http" && url->scheme != "https") {
    co_return std::unexpected(failed(fmt::format(
        "Unsupported URL scheme '{}': only http and https are allowed", url->scheme)));
  }
  auto target = co_await check_host(*url, options);
  if (!target) co_return std::unexpected(std::move(target.error()));

  // The same duration limits each phase and the total, so the phases cannot add up to more than
  // one timeout.
  http::HttpClientOptions client_options;
  client_options.connect_timeout = options.timeout;
  client_options.read_timeout = options.timeout;
  client_options.total_timeout = options.timeout;
  client_options.proxy_from_environment = false;
  client_options.user_agent.clear();
  client_options.pinned_host = std::move(target->pin);
  // The client asks what is allowed while the options say what is refused, hence the negation. The
  // predicate is copied into the hook, so it does not depend on this frame's `options`.
  client_options.allow_peer = [refuse = options.refuse_address](const http::IpAddress& address) {
    return !refuse(address);
  };
  client_options.extra_ca_file = options.extra_ca_file;
  auto client = http::HttpClient::create(co_await asio::this_coro::executor, client_options);
  if (!client) {
    co_return std::unexpected(
        failed(fmt::format("Failed to build HTTP client: {}", client.error().display())));
  }

  // Only our own serialisation of the URL reaches libcurl.
  auto response = co_await (*client)->get(url->href());
  if (!response) {
    co_return std::unexpected(
        failed(fmt::format("Request to {} failed: {}", url_text, response.error().display())));
  }
  // The body of a refused response is never read: dropping the response
  // closes its connection.
  const std::uint16_t status = response->status();
  // Tested before the general status check so that the target can be reported. Location is passed
  // on as the server wrote it: a relative value is not resolved against the URL.
  if (status >= 300 && status <= 399) {
    auto location = visible_ascii(response->header("Location"));
    co_return std::unexpected(failed(fmt::format(
        "{} redirected ({}) to {}; fetch that URL directly if you want to follow it", url_text,
        http::status_with_reason(status), location.value_or("(missing Location header)"))));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(failed(
        fmt::format("{} returned HTTP {}", url_text, http::status_with_reason(status))));
  }
  // Lower-cased because body_kind() compares with lower-case names only.
  std::string content_type =
      text::to_ascii_lowercase(visible_ascii(response->header("Content-Type")).value_or(""));
  auto kind = body_kind(content_type);
  if (!kind) {
    co_return std::unexpected(failed(fmt::format(
        "{} has unsupported content type '{}'; web_fetch only supports text-like content",
        url_text, content_type)));
  }

  // Reading stops at the cap, even when nothing more would have come.
  std::string body;
  bool truncated = false;
  for (;;) {
    auto chunk = co_await response->read_chunk();
    if (!chunk) {
      co_return std::unexpected(
          failed(fmt::format("Failed reading response body: {}", chunk.error().display())));
    }
    // An empty optional marks the end of the body; this exit leaves `truncated` false.
    if (!*chunk) break;
    // The body is always shorter than the cap here, since reaching it leaves the loop, so the
    // subtraction cannot wrap. With 262000 bytes held and a chunk of 1000, only 144 are appended,
    // which makes exactly 262144 and ends the reading.
    body.append(**chunk, 0, std::min((*chunk)->size(), kWebFetchBodyCap - body.size()));
    if (body.size() >= kWebFetchBodyCap) {
      truncated = true;
      break;
    }
  }

  // The cap can cut a multi-byte character in half, so decoding has to tolerate invalid bytes
  // rather than fail. The truncation note is added after the HTML conversion, which therefore
  // never sees it as page content.
  std::string text = text::decode_utf8_lossy(body);
  if (*kind == BodyKind::Html) text = html_to_text(text);
  if (truncated) text += fmt::format("\n[content truncated at {} bytes]\n", kWebFetchBodyCap);
  co_return text;
}

}  // namespace

std::expected<std::vector<http::IpAddress>, std::string> resolve_with_system(
    const std::string& host, std::uint16_t port) {
  // Zeroed first, because getaddrinfo reads the other fields as well. Fixing the socket type
  // avoids getting the same address once per type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) {
    // EAI_SYSTEM means that the real reason is in errno, which must be read before another call
    // overwrites it.
    return std::unexpected(code == EAI_SYSTEM ? std::string(std::strerror(errno))
                                              : std::string(::gai_strerror(code)));
  }
  // Takes ownership only after success and frees the whole list on return; the loop below merely
  // walks it.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, &::freeaddrinfo);
  std::vector<http::IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Entries that give no address are skipped, so a successful lookup can still return an empty
    // list, which check_host() reports on its own.
    if (auto address = http::address_from_sockaddr(entry->ai_addr)) addresses.push_back(*address);
  }
  return addresses;
}

bool WebFetchOptions::is_refused_by_default(const http::IpAddress& address) {
  return is_non_public_address(address);
}

WebFetchTool::WebFetchTool(WebFetchOptions options) : options_(std::move(options)) {}

ToolDefinition WebFetchTool::definition() const {
  nlohmann::ordered_json parameters = {
      {"type", "object"},
      {"properties",
       {{"url",
         {{"type", "string"}, {"description", "The http:// or https:// URL to fetch"}}}}},
      {"required", {"url"}}};
  // The 20 seconds and 256 KiB in this text are written out by hand. They match the default of
  // WebFetchOptions::timeout and kWebFetchBodyCap, and must be changed together with them.
  return make_tool_definition(
      "web_fetch",
      "Fetch a web page or other text-like resource (HTML, plain text, JSON, XML) from a public "
      "http(s) URL and return its content as plain text. HTML is stripped of markup. Requests "
      "time out after 20 seconds, redirects are not followed automatically (the redirect target "
      "is reported instead), and content is truncated at 256 KiB. Only publicly-routable "
      "addresses can be fetched.",
      std::move(parameters));
}

ToolDescriptor WebFetchTool::descriptor() const {
  return {.read_only = true, .per_arguments = false, .kind = ToolKind::Fetch};
}

boost::asio::awaitable<Result<std::string>> WebFetchTool::call(std::string arguments,
                                                               ToolContext context) const {
  auto args = read_arguments<WebFetchArgs>(arguments);
  if (!args) co_return std::unexpected(args.error());
  // fetch() gets its own copy of the options. An empty outcome means that cancellation won the
  // race; otherwise it holds fetch()'s own result, success or failure, which is returned
  // unchanged.
  auto outcome = co_await runtime::until_cancelled(
      context.cancel, fetch(std::move(args->url), options_));
  if (!outcome) co_return std::unexpected(failed("web_fetch cancelled"));
  co_return std::move(*outcome);
}

}  // namespace tarnwick::tools
