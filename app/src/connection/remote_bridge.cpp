#include "connection/remote_bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "connection/remote_frames.hpp"
#include "connection/remote_url.hpp"
#include "http/loopback.hpp"
#include "http/url.hpp"
#include "runtime/race.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kTokenRefused =
    "refusing to send the access token over plain ws:// to a host that is not loopback; use wss://";

Result<websocket::Endpoint> endpoint_of(std::string_view ws_url) {
  auto invalid = [](std::string_view why) {
    return std::unexpected(CoreError::other(fmt::format("invalid remote URL: {}", why)));
  };
  auto url = http::parse_url(ws_url);
  if (!url) return invalid(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") return invalid(fmt::format("unsupported scheme '{}'", url->scheme));
  if (!url->host || url->host->kind == http::UrlHost::Kind::Empty) return invalid("empty host");
  websocket::Endpoint endpoint;
  endpoint.secure = url->scheme == "wss";
  endpoint.host = url->host->kind == http::UrlHost::Kind::Domain ? url->host->name : http::to_string(url->host->address);
  endpoint.port = *url->port_or_default();
  for (const auto& segment : url->path) endpoint.target += "/" + segment;
  if (endpoint.target.empty()) endpoint.target = "/";
  if (url->query) endpoint.target += "?" + *url->query;
  return endpoint;
}

}  // namespace

boost::asio::awaitable<void> read_frames(websocket::WsClient& socket, runtime::Sender<std::string> incoming) {
  for (;;) {
    // Whole messages; Beast answers pings and joins fragments.
    auto message = co_await socket.read();
    if (!message || !*message) co_return;
    if (!(*message)->text) continue;
    auto frame = decode_incoming_frame((*message)->payload);
    auto* agent = std::get_if<AgentFrame>(&frame);
    if (agent == nullptr) continue;
    if (!incoming.send(std::move(agent->message))) co_return;
  }
}

boost::asio::awaitable<void> write_frames(websocket::WsClient& socket, runtime::Receiver<std::string> outgoing) {
  for (;;) {
    auto item = co_await outgoing.recv();
    if (!item) co_return;
    auto frame = encode_agent_frame(*item);
    if (!frame) continue;
    if (!co_await socket.write_text(*frame)) co_return;
  }
}

boost::asio::awaitable<void> run_frame_bridge(websocket::Endpoint endpoint, websocket::ClientOptions options,
                                              runtime::OneshotSender<std::expected<void, std::string>> connected,
                                              runtime::Sender<std::string> incoming,
                                              runtime::Receiver<std::string> outgoing) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto socket = co_await websocket::WsClient::connect(std::move(endpoint), std::move(options));
  if (!socket) {
    std::move(connected).send(std::unexpected(std::move(socket.error())));
    co_return;
  }
  if (!std::move(connected).send({})) co_return;
  // Both halves share this task's executor, as the client requires. The
  // first to end ends the other: a server that went away must not leave the
  // writer waiting on a client that still holds its channel, with the socket
  // half closed (CLOSE-WAIT) until the connection is dropped.
  co_await (read_frames(**socket, std::move(incoming)) || write_frames(**socket, std::move(outgoing)));
}

}  // namespace tarnwick

namespace tarnwick {

boost::asio::awaitable<Result<BridgeEnds>> open_frame_bridge(runtime::TaskGroup& tasks, std::string ws_url,
                                                             std::optional<std::string> token,
                                                             RemoteOptions options) {
  auto endpoint = endpoint_of(ws_url);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto failed = [&](std::string_view why) {
    return std::unexpected(
        CoreError::other(fmt::format("failed to connect to {}: {}", redact_url_password(ws_url), why)));
  };
  websocket::ClientOptions client;
  client.extra_ca_file = std::move(options.extra_ca_file);
  if (token) {
    client.authorization = fmt::format("Bearer {}", *token);
    if (!websocket::is_valid_header_value(*client.authorization))
      co_return std::unexpected(CoreError::other("invalid auth token: failed to parse header value"));
    // Decided on the parsed host, as every client of ours decides it.
    if (!endpoint->secure && !http::is_loopback_host(http::parse_url(ws_url)->host->serialize()))
      co_return failed(kTokenRefused);
  }

  auto [connected_tx, connected_rx] = runtime::oneshot<std::expected<void, std::string>>();
  auto [incoming_tx, incoming_rx] = runtime::unbounded_channel<std::string>();
  auto [outgoing_tx, outgoing_rx] = runtime::unbounded_channel<std::string>();
  tasks.spawn(run_frame_bridge(std::move(*endpoint), std::move(client), std::move(connected_tx),
                               std::move(incoming_tx), std::move(outgoing_rx)));
  // On a time-out the bridge task is left to the group, which its owner
  // stops; dropping the receiver makes it end as soon as it has connected.
  auto connected = co_await runtime::with_timeout(options.clock, options.open_timeout, connected_rx.recv());
  if (!connected) co_return failed("timed out");
  if (!*connected) co_return failed("the connection task ended");
  if (!**connected) co_return failed((**connected).error());
  co_return BridgeEnds{std::move(incoming_rx), std::move(outgoing_tx)};
}

}  // namespace tarnwick
