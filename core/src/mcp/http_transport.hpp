// HttpTransport: the MCP streamable HTTP transport, client side.
//
// Every outgoing message is one POST to the endpoint URL, exactly as
// configured, with "Content-Type: application/json", "Accept:
// application/json, text/event-stream", the session id the server gave in
// "Mcp-Session-Id" (from the first answer that carries one), the negotiated
// "MCP-Protocol-Version" (once the handshake has set it) and the configured
// headers. A POST runs in a task of the transport's own, so calls travel
// side by side; the write completes as soon as the POST is under way.
//
// Answers: a JSON body is one message; an event stream ("text/event-stream")
// carries one message per event (http/sse.hpp: the data lines of one event
// joined; an event with empty data, such as a stream's priming event,
// carries nothing), a line or an event holding up to `max_message_bytes`,
// the limit a message has over stdio. Once a request's reply has
// ended, the connection learns that no further answer to it will come
// (jsonrpc::Unanswered), so a stream that ends without the answer fails its
// call instead of leaving it waiting. A reply with another status fails its
// request with "HTTP {status}" and the start of the body; redirects are not
// followed (the HTTP client never follows them).
//
// The session ends, and with it the stream `read` yields, when the server
// answers 404 to a request that carried a session id (the server has dropped
// the session) or when it can no longer be reached (refused, reset, TLS or
// name failure). A time-out of one exchange fails only that exchange.
//
// Destroying the transport aborts every exchange in flight. The server's
// optional GET stream is not opened: the client serves no server-initiated
// requests but "ping", which also arrive on the reply streams.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "http/http_client.hpp"
#include "jsonrpc/transport.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_group.hpp"

namespace tarnwick::mcp {

namespace detail {
struct HttpExchangeState;
}

class HttpTransport final : public jsonrpc::Transport {
 public:
  // `client` is shared by the transport's exchanges. `headers` are sent with
  // every request, after the transport's own.
  HttpTransport(boost::asio::any_io_executor executor, std::shared_ptr<http::HttpClient> client,
                std::string url, http::HeaderList headers, std::size_t max_message_bytes);
  ~HttpTransport() override;

  boost::asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> read() override;
  boost::asio::awaitable<Result<void>> write(jsonrpc::Outgoing message) override;

  // Sent as "MCP-Protocol-Version" from now on. Any thread.
  void set_protocol_version(std::string version);

 private:
  using Channel = std::pair<runtime::Sender<Result<jsonrpc::Inbound>>,
                            runtime::Receiver<Result<jsonrpc::Inbound>>>;
  HttpTransport(boost::asio::any_io_executor executor, std::shared_ptr<http::HttpClient> client,
                std::string url, http::HeaderList headers, std::size_t max_message_bytes,
                Channel channel);

  std::shared_ptr<detail::HttpExchangeState> state_;
  runtime::Receiver<Result<jsonrpc::Inbound>> inbound_;
  runtime::TaskGroup exchanges_;
};

}  // namespace tarnwick::mcp
