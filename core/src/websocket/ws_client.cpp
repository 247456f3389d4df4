/*
 * Opens a WebSocket connection, plain or over TLS, and exchanges whole messages on it.
 * WsClient::connect resolves the host, connects over TCP, adds the TLS handshake for a secure
 * endpoint and finishes with the HTTP upgrade. One Client template serves both stream types behind
 * the WsClient interface, so callers do not see which one they hold. The stream's settings go in
 * through prepare() before the upgrade, because the request is built from them.
 */
#include "websocket/ws_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace tarnwick::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Makes an operation hand back its error code as the first tuple element instead of throwing, so
// each step below checks it and returns a message.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string describe(const boost::system::error_code& error) {
  // TLS errors carry OpenSSL's reason ("certificate verify failed"), not a
  // number, in their message.
  return error.message();
}

// The handshake's "Host" value: the host as the URL writes it, with the port
// when it is not the scheme's default.
std::string host_field(const Endpoint& endpoint) {
  // Parsing serves only to recognise an IPv6 literal, which needs brackets because its own colons
  // would run into the port's. A name fails to parse and is used unchanged.
  boost::system::error_code not_address;
  auto address = asio::ip::make_address(endpoint.host, not_address);
  std::string host = !not_address && address.is_v6() ? "[" + endpoint.host + "]" : endpoint.host;
  // For a secure endpoint "example.com" with port 443 stays "example.com", and with port 8443
  // becomes "example.com:8443".
  const std::uint16_t default_port = endpoint.secure ? 443 : 80;
  if (endpoint.port != default_port) host += fmt::format(":{}", endpoint.port);
  return host;
}

template <class Stream>
class Client final : public WsClient {
 public:
  // For the plain stream; context_ stays null.
  explicit Client(beast::tcp_stream tcp) : stream_(std::move(tcp)) {}
  // The TLS context lives as long as the stream made from it.
  Client(beast::tcp_stream tcp, std::unique_ptr<ssl::context> context)
      : context_(std::move(context)), stream_(std::move(tcp), *context_) {}

  // Lets connect() configure the stream and run its handshakes before the client is handed out as
  // a WsClient.
  Stream& stream() { return stream_; }

  // Gives one complete message, however many frames carried it. No value means that the connection
  // has ended, by a close or by end of stream; other errors come back as text. Beast allows one
  // read at a time on a stream, so wait for this one before starting the next.
  asio::awaitable<std::expected<std::optional<Message>, std::string>> read() override {
    beast::flat_buffer buffer;
    auto [error, size] = co_await stream_.async_read(buffer, kUseTuple);
    if (error == ws::error::closed || error == asio::error::eof) co_return std::nullopt;
    if (error) co_return std::unexpected(describe(error));
    // got_text() describes the message just read, so it is taken before another read can change
    // it.
    Message message{stream_.got_text(), beast::buffers_to_string(buffer.data())};
    co_return message;
  }

  // The bytes are sent from the caller's memory without a copy, so `text` must stay valid until
  // the awaited call finishes. Beast also allows only one write at a time on a stream.
  asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text) override {
    stream_.text(true);
    auto [error, size] = co_await stream_.async_write(asio::buffer(text.data(), text.size()), kUseTuple);
    if (error) co_return std::unexpected(describe(error));
    co_return std::expected<void, std::string>{};
  }

 private:
  // Must be declared before stream_: members are built in this order and destroyed in reverse, and
  // the TLS stream is constructed from *context_.
  std::unique_ptr<ssl::context> context_;
  Stream stream_;
};

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<ssl::stream<beast::tcp_stream>>;

// The upgrade request: Beast's own, plus "Authorization" when given.
template <class Stream>
void prepare(Stream& stream, const ClientOptions& options) {
  // A longer incoming message makes the read fail instead of growing the buffer without limit.
  stream.read_message_max(options.max_message_bytes);
  stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
  if (options.authorization) {
    // The value is copied into the decorator, which runs later, when the handshake builds its
    // request.
    stream.set_option(ws::stream_base::decorator([value = *options.authorization](ws::request_type& request) {
      request.set(beast::http::field::authorization, value);
    }));
  }
}

std::string handshake_failure(const boost::system::error_code& error, const ws::response_type& response) {
  // A refusal (a wrong token, no WebSocket there) answers with an ordinary
  // status; name it rather than Beast's generic "upgrade declined".
  if (response.result_int() != 0 && response.result() != beast::http::status::switching_protocols)
    return fmt::format("unexpected HTTP status {} {}", response.result_int(),
                       std::string_view(response.reason()));
  return describe(error);
}

}  // namespace

// Rejects control characters other than tab; a carriage return or line feed would end the header
// line and start another. The loop uses unsigned char so that bytes from 128 up do not turn
// negative and count as control characters: 0xC3 is 195 and passes. An empty value is valid.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

asio::awaitable<std::expected<std::unique_ptr<WsClient>, std::string>> WsClient::connect(Endpoint endpoint,
                                                                                      ClientOptions options) {
  auto executor = co_await asio::this_coro::executor;

  // Resolve and connect.
  tcp::resolver resolver(executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kUseTuple);
  if (resolve_error) co_return std::unexpected(describe(resolve_error));
  beast::tcp_stream tcp_stream(executor);
  // Tries the resolved endpoints in turn until one accepts.
  auto [connect_error, peer] = co_await tcp_stream.async_connect(results, kUseTuple);
  if (connect_error) co_return std::unexpected(describe(connect_error));
  const std::string host = host_field(endpoint);
  ws::response_type response;

  if (!endpoint.secure) {
    auto client = std::make_unique<Client<PlainStream>>(std::move(tcp_stream));
    prepare(client->stream(), options);
    auto [error] = co_await client->stream().async_handshake(response, host, endpoint.target, kUseTuple);
    if (error) co_return std::unexpected(handshake_failure(error, response));
    co_return std::unique_ptr<WsClient>(std::move(client));
  }

  // TLS: the peer's certificate must chain to a trusted CA and name the host.
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code setup_error;
  context->set_default_verify_paths(setup_error);
  if (!options.extra_ca_file.empty()) {
    // Adds to the authorities already loaded and does not replace them.
    context->load_verify_file(options.extra_ca_file, setup_error);
    if (setup_error) co_return std::unexpected(fmt::format("CA file: {}", describe(setup_error)));
  }
  // Set before the client is built, because a TLS stream takes its verify mode from the context
  // when it is created.
  context->set_verify_mode(ssl::verify_peer);
  auto client = std::make_unique<Client<TlsStream>>(std::move(tcp_stream), std::move(context));
  auto& tls = client->stream().next_layer();
  // A valid chain alone would accept any trusted certificate, whichever host it was issued for;
  // this ties it to the endpoint's host.
  tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
  // An error from the parse is the wanted signal that the host is a name and not an address.
  boost::system::error_code not_address;
  (void)asio::ip::make_address(endpoint.host, not_address);
  // SNI names hosts, never addresses.
  if (not_address && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str()))
    co_return std::unexpected("cannot set the TLS server name");
  // The host check and the server name have to be in place by now, since this handshake uses both.
  // The upgrade comes after it, so an Authorization value is sent only over the encrypted stream.
  auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
  if (tls_error) co_return std::unexpected(describe(tls_error));
  prepare(client->stream(), options);
  auto [error] = co_await client->stream().async_handshake(response, host, endpoint.target, kUseTuple);
  if (error) co_return std::unexpected(handshake_failure(error, response));
  co_return std::unique_ptr<WsClient>(std::move(client));
}

}  // namespace tarnwick::websocket
