// The frame bridge of a remote connection: one WebSocket on one side, two
// channels of whole JSON-RPC message texts on the other, on which the ACP
// client runs (jsonrpc::ChannelTransport).
//
// The reader takes each text message, unwraps an "agent" frame's data and
// puts it on the incoming channel; invalid frames, "fs" frames, binary
// messages and pings are dropped and it reads on. It ends on the server's
// close, a read error or the end of the stream (the incoming channel then
// ends: it is the only sender), or when the incoming channel's receiver is
// gone. The writer wraps each outgoing item in a frame and sends it, one at
// a time, each written whole before the next; an item that is not JSON is
// dropped. It ends when the outgoing channel is closed and empty, or when a
// send fails (the outgoing receiver goes with it, so later sends fail).
// Whichever ends first ends the other, and the socket closes at once (the
// incoming channel's end then tells the client); neither sends a close
// frame.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"
#include "websocket/ws_client.hpp"

namespace tarnwick {

// How a remote connection reaches its server.
struct RemoteOptions {
  // The longest wait for the WebSocket to open, for the ACP client to start
  // and for "initialize" to be answered, each; measured on `clock`.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
  runtime::Clock clock;
  // The total time-out of each REST request.
  std::chrono::milliseconds rest_timeout{std::chrono::seconds(30)};
  // Test hook: a PEM file of CA certificates trusted beside the system store,
  // by the WebSocket and the REST client alike.
  std::string extra_ca_file;
};

// The ACP client's ends of a running bridge.
struct BridgeEnds {
  runtime::Receiver<std::string> incoming;
  runtime::Sender<std::string> outgoing;
};

// Opens the WebSocket at `ws_url` and starts the bridge over it as a task of
// `tasks` (stopping the group closes the socket). With a token, the handshake
// carries "Authorization: Bearer {token}". Fails with `Other`:
//   "invalid remote URL: {}"        `ws_url` is not a ws:// or wss:// URL
//   "invalid auth token: failed to parse header value"   a control byte in it
//   "failed to connect to {}: {}"   `ws_url` (password hidden) and what failed:
//       the name lookup, TCP, TLS (certificate or host name), the handshake
//       (a refusal such as "unexpected HTTP status 401 Unauthorized"), the
//       time-out, or a token that would travel in the clear: over ws:// it
//       goes only to this machine, and the refusal comes before any traffic.
boost::asio::awaitable<Result<BridgeEnds>> open_frame_bridge(runtime::TaskGroup& tasks, std::string ws_url,
                                                             std::optional<std::string> token,
                                                             RemoteOptions options);

// The whole bridge as one task: connects the WebSocket on this task's
// executor, reports the outcome through `connected` (the client's description
// on failure, and the task ends), then runs the reader and the writer side by
// side until either ends. Cancelling the task closes the socket at once.
boost::asio::awaitable<void> run_frame_bridge(websocket::Endpoint endpoint, websocket::ClientOptions options,
                                              runtime::OneshotSender<std::expected<void, std::string>> connected,
                                              runtime::Sender<std::string> incoming,
                                              runtime::Receiver<std::string> outgoing);

// The two halves, over a connected client; both run on its executor.
boost::asio::awaitable<void> read_frames(websocket::WsClient& socket, runtime::Sender<std::string> incoming);
boost::asio::awaitable<void> write_frames(websocket::WsClient& socket, runtime::Receiver<std::string> outgoing);

}  // namespace tarnwick
