// The agent side of one ACP connection: which methods it serves, the
// "initialize" exchange, and how handler results and errors go back.
//
// Each incoming request is served by a task of its own (a cancel is served
// while a prompt of the same session runs); "session/cancel" is the one
// notification served. A request for any other method gets -32601 "Method
// not found"; malformed input gets the JSON-RPC error answer. When the
// connection ends, every request still being served is cancelled (a running
// turn ends and releases its lease and children) and every request the agent
// sent the client settles as failed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/live_sessions.hpp"
#include "acp/peer.hpp"
#include "jsonrpc/transport.hpp"
#include "prompt_turn/client_link.hpp"

namespace tarnwick::acp {

// The prompt turn: converts the "prompt" content, runs the turn on the live
// session and completes with the stop reason, or the turn's failure.
using PromptRunner = std::function<boost::asio::awaitable<Result<std::string>>(
    nlohmann::ordered_json prompt, std::string session_id, std::shared_ptr<RuntimeState> state,
    std::shared_ptr<prompt_turn::ClientLink> link)>;

struct ServeOptions {
  // The agent core's prompt turn when empty (turn_prompt_runner).
  PromptRunner prompt;
  // The longest message accepted or sent.
  std::size_t max_message_bytes = std::size_t{64} << 20;
};

// What the handlers of one connection share.
struct ServerContext {
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<ClientCapabilitiesSlot> capabilities = std::make_shared<ClientCapabilitiesSlot>();
  std::shared_ptr<PeerHandle> peer = std::make_shared<PeerHandle>();
  PromptRunner prompt;
};

// ClientLink over one connection: the turn's session updates, prompters and
// client file access.
class ConnectionLink final : public prompt_turn::ClientLink {
 public:
  explicit ConnectionLink(std::shared_ptr<ServerContext> context) : context_(std::move(context)) {}

  std::unique_ptr<prompt_turn::SessionUpdates> session_updates(const std::string& session_id) override;
  std::shared_ptr<permission::PermissionPrompter> make_prompter(const std::string& session_id) override;
  std::shared_ptr<tools::ClientFs> make_client_fs(const std::string& session_id) override;

 private:
  std::shared_ptr<ServerContext> context_;
};

// Serves the agent over `transport` until the client ends the stream or the
// transport fails; then ends every task it started before it completes.
// Completes with the reason the connection ended.
boost::asio::awaitable<std::string> serve_agent_connection(std::shared_ptr<RuntimeState> state,
                                                           std::unique_ptr<jsonrpc::Transport> transport,
                                                           ServeOptions options = {});

}  // namespace tarnwick::acp
