#include "connection/remote_bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "connection/remote_frames.hpp"

namespace tarnwick {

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
  // Both halves share this task's executor, as the client requires.
  co_await (read_frames(**socket, std::move(incoming)) && write_frames(**socket, std::move(outgoing)));
}

}  // namespace tarnwick
