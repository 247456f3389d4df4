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
// Neither sends a close frame; the socket closes when both have ended.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "websocket/ws_client.hpp"

namespace tarnwick {

// The whole bridge as one task: connects the WebSocket on this task's
// executor, reports the outcome through `connected` (the client's description
// on failure, and the task ends), then runs the reader and the writer side by
// side until both have ended. Cancelling the task closes the socket at once.
boost::asio::awaitable<void> run_frame_bridge(websocket::Endpoint endpoint, websocket::ClientOptions options,
                                              runtime::OneshotSender<std::expected<void, std::string>> connected,
                                              runtime::Sender<std::string> incoming,
                                              runtime::Receiver<std::string> outgoing);

// The two halves, over a connected client; both run on its executor.
boost::asio::awaitable<void> read_frames(websocket::WsClient& socket, runtime::Sender<std::string> incoming);
boost::asio::awaitable<void> write_frames(websocket::WsClient& socket, runtime::Receiver<std::string> outgoing);

}  // namespace tarnwick
