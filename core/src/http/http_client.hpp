// HttpClient: HTTP/1.1 and HTTP/2 requests over libcurl, driven by Asio.
//
// One client owns one libcurl multi handle and its connection cache. All of
// its transfers are served by the io_context the client was built on, from one
// strand: there is no thread per request, and the multi handle is touched only
// from that strand. The client is safe to share between coroutines on any
// thread; its transfers may outlive the client object (they keep the shared
// machinery alive), but nothing may outlive the io_context.
//
// Behaviour fixed for every request: redirects are not followed (a 3xx comes
// back as it came); TLS peer and host-name verification are always on, against
// the system CA store; the proxy comes from the environment per request (see
// proxy.hpp) unless the options say otherwise; only http and https URLs are
// accepted. Sockets are opened close-on-exec.
//
// Cancellation: cancelling an awaiting operation (Asio per-operation
// cancellation, as the runtime's race helpers do: `until_cancelled(token, op)`
// and `with_timeout(clock, limit, op)` in runtime/race.hpp) or destroying the
// HttpResponse aborts the transfer; its connection is closed at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_failure.hpp"
#include "http/http_request.hpp"
#include "http/ip_address.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;

template <typename T>
using HttpResult = std::expected<T, HttpFailure>;

// A host name the client connects to at a given address instead of looking
// it up (see HttpClientOptions::pinned_host).
struct PinnedHost {
  std::string host;  // as the URL writes it: ASCII, lower case
  std::uint16_t port = 0;
  IpAddress address;
};

struct HttpClientOptions {
  // TCP connect, proxy tunnel and TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The longest silence allowed between two received bytes (of the head or
  // the body), from the moment the request is sent; a stream may last longer
  // than this in all. Time the consumer spends behind (the transfer is
  // paused) does not count.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // The whole exchange, from the start of the request to the end of the body,
  // connecting included; zero for no limit. Fails as a time-out of the phase
  // it ends (ConnectTimeout before the connection, ReadTimeout after).
  std::chrono::milliseconds total_timeout{0};
  // Whether requests go through the proxy the environment names (proxy.hpp).
  // When false every request goes direct, whatever the environment says.
  bool proxy_from_environment = true;
  // Sent as User-Agent; empty sends no User-Agent header at all.
  std::string user_agent = "tarnwick/0.1.0";
  // Requests to this host and port connect to this address, without a name
  // lookup; the Host header and the TLS handshake (SNI, certificate check)
  // still name the host. The entry lives in this client's own name cache and
  // never reaches another client.
  std::optional<PinnedHost> pinned_host;
  // When set, judges every peer address (through a proxy, the proxy's): once
  // before a socket is connected to it, and again on the connection as it
  // stands (the peer libcurl reports for it, a reused connection included)
  // before the request is written; over TLS the handshake comes between the
  // two. A refused address fails the request as Kind::Other naming the
  // address; nothing of the request is sent to it.
  std::function<bool(const IpAddress&)> allow_peer;
  // Test hook: a PEM file of CA certificates trusted in addition to the
  // system store. Empty in production.
  std::string extra_ca_file;
};

class Transfer;   // transfer.hpp
class CurlMulti;  // transfer.hpp

// The response to one request: its head, then its body read by the caller.
// Move-only. Destroying it before the body has ended aborts the transfer.
class HttpResponse {
 public:
  // An empty response, as left by a move; only destruction and assignment are
  // allowed on it. (Asio's coroutine machinery needs result types to be
  // default-constructible.)
  HttpResponse() = default;
  explicit HttpResponse(std::shared_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The final response's header fields, in order (interim 1xx heads and a
  // proxy's CONNECT answer are not included).
  const HeaderList& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body as it arrived (never empty), or nullopt once the
  // body has ended. Not more than one call may be in flight. While the caller
  // does not read, the client holds at most about 256 KiB and pauses the
  // transfer, so the server is slowed instead of the body piling up here.
  asio::awaitable<HttpResult<std::optional<std::string>>> read_chunk();
  // The rest of the body.
  asio::awaitable<HttpResult<std::string>> read_all();
  // The rest of the body when it holds at most `limit` bytes; else its first
  // `limit` bytes with `cut` set, and nothing more is received (dropping
  // the response then closes the connection on the rest). For bodies a
  // hostile or broken server could make as large as it likes.
  struct Bounded {
    std::string bytes;
    bool cut = false;
  };
  asio::awaitable<HttpResult<Bounded>> read_up_to(std::size_t limit);

 private:
  std::shared_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  // Builds the client; fails only when libcurl cannot be set up.
  static HttpResult<std::shared_ptr<HttpClient>> create(asio::any_io_executor executor,
                                                        HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes once the final response head has arrived,
  // whatever its status. Fails with InvalidRequest before anything is sent when
  // a header is unsafe (see validate_headers) or the method is not GET or POST.
  asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request);
  asio::awaitable<HttpResult<HttpResponse>> post(std::string url, HeaderList headers,
                                                 std::string body);
  asio::awaitable<HttpResult<HttpResponse>> get(std::string url, HeaderList headers = {});

  const HttpClientOptions& options() const;

 private:
  explicit HttpClient(std::shared_ptr<CurlMulti> multi);
  std::shared_ptr<CurlMulti> multi_;
};

}  // namespace tarnwick::http
