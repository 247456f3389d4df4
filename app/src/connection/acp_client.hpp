// The backend's ACP client side, shared by every connection kind: the
// connection to the agent and the handler of what the agent sends the client.
//
// The agent sends two things the client acts on. "session/request_permission"
// becomes the page event "permission:request" and waits (as a task of the
// connection, so updates keep flowing) until the connection's
// `respond_permission` delivers the user's answer through `PendingPermissions`;
// a dropped answer counts as "reject_once", and the wait has no time limit.
// "session/update" is routed by session id into that session's channel
// (`UpdateChannels`), or dropped when the session has none.
//
// Our client declares no capability at "initialize", so every other request
// ("fs/read_text_file", "fs/write_text_file", terminal methods) is answered
// -32601 "Method not found": no agent reads or writes the user's files
// through the client. Unknown notifications are ignored; a permission request
// whose params do not decode gets -32602.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/connection.hpp"
#include "connection/event_sink.hpp"
#include "connection/session_table.hpp"
#include "jsonrpc/connection.hpp"
#include "jsonrpc/transport.hpp"
#include "runtime/oneshot.hpp"

namespace tarnwick {

// Tool-call id to the one-shot sender of the user's answer. One per
// connection, kept across restarts and reconnects; held only for one map
// operation at a time.
struct PendingPermissions {
  std::mutex mutex;
  std::unordered_map<std::string, runtime::OneshotSender<PermissionDecision>> senders;

  // Sends `decision` to the request waiting under `tool_call_id` (a request
  // already gone drops it: still success); Other "no pending permission
  // request {}" when no entry exists.
  Result<void> respond(const std::string& tool_call_id, PermissionDecision decision);
};

// What the client needs to serve its agent.
struct AcpClientContext {
  // Must outlive the runtime the client runs on (it is the program's).
  EventSink* events = nullptr;
  std::string connection_id;
  std::shared_ptr<PendingPermissions> pending_permissions;
  std::shared_ptr<UpdateChannels> update_channels;
};

// The payload of "permission:request" for one request's params: the
// sub-agent's name is taken from a tool-call id "subagent:<name>:<inner>" and
// its suffix " (subagent '<name>')" cut from the title.
struct PermissionRequestView {
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  std::optional<std::string> subagent;
  std::optional<nlohmann::ordered_json> input;
};
// Nothing when the params lack a string "sessionId" or a "toolCall" object
// with a string "toolCallId".
std::optional<PermissionRequestView> read_permission_request(const nlohmann::ordered_json& params);
std::string permission_event_payload(std::string_view connection_id, const PermissionRequestView& request);

// The ACP client connection over `transport`, serving the agent's messages as
// above. It reads and writes until the transport closes or it is closed;
// every call on it afterwards fails as closed. Closing it (or dropping the
// last handle) ends its tasks.
std::shared_ptr<jsonrpc::Connection> start_acp_client(boost::asio::any_io_executor executor,
                                                      std::unique_ptr<jsonrpc::Transport> transport,
                                                      AcpClientContext context);

// Sends "initialize": protocol version 1, every client capability false, no
// client information. Other "ACP initialize failed: {}" on failure.
boost::asio::awaitable<Result<void>> initialize_acp_client(std::shared_ptr<jsonrpc::Connection> acp);

}  // namespace tarnwick
