// WsClient: one client WebSocket (RFC 6455) over TCP or TLS, on Boost.Beast.
//
// `WsClient::connect` resolves the host, connects, runs TLS for a secure
// endpoint (peer certificate and host name verified against the system CA
// store, plus an extra CA file for tests) and sends the opening handshake,
// with "Authorization" when given. The client then reads whole messages and
// writes text messages; pings are answered by Beast itself.
//
// Executor: the client lives on the executor of the coroutine that connected
// it, which must be a strand (every runtime task runs on one). Every later
// read and write must be started from coroutines on that same executor; one
// read and one write may be in flight at once (Beast's rule), so a reader and
// a writer joined in one task (awaitable operators) may share it.
//
// Ending: destroying the client closes its socket at once, without a closing
// handshake. Cancelling an awaiting read or write (per-operation
// cancellation) fails it; the client is then unusable and should be dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::websocket {

struct Endpoint {
  bool secure = false;  // wss: TLS to `host`
  std::string host;     // a name, or an address without brackets
  std::uint16_t port = 0;
  std::string target;   // path and query of the request line ("/ws?k=v")
};

struct ClientOptions {
  // Sent as the "Authorization" header's value when present. The caller
  // checks it is a valid header value.
  std::optional<std::string> authorization;
  // Test hook: a PEM file of CA certificates trusted beside the system store.
  std::string extra_ca_file;
  // Longest message accepted; a larger one fails the read.
  std::size_t max_message_bytes = std::size_t{64} << 20;
};

// One message as read: text or binary, whole (fragments joined).
struct Message {
  bool text = true;
  std::string payload;
};

class WsClient {
 public:
  // Connects and completes the handshake, or fails with a description of the
  // step that failed ("Connection refused", "certificate verify failed",
  // "unexpected HTTP status 401 Unauthorized", ...). Nothing is left open on
  // failure. Unbounded in time: the caller races it against its deadline.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WsClient>, std::string>> connect(
      Endpoint endpoint, ClientOptions options);

  virtual ~WsClient() = default;

  // The next message; nullopt when the server sent a close frame or ended the
  // stream; an error for anything else (a reset, a protocol violation, text
  // that is not UTF-8, a message over the limit).
  virtual boost::asio::awaitable<std::expected<std::optional<Message>, std::string>> read() = 0;
  // Sends one text message and completes once it has been written whole.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text) = 0;
};

// "Authorization" values must not carry control bytes (below 32 other than
// tab, or 127): a stray line break would smuggle headers into the handshake.
bool is_valid_header_value(std::string_view value);

}  // namespace tarnwick::websocket
