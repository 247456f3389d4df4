// What everything serving one ACP connection shares about the client: a
// handle on the connection to send it requests and notifications, and the
// capabilities its "initialize" declared.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors/core_error.hpp"
#include "jsonrpc/connection.hpp"
#include "prompt_turn/client_link.hpp"
#include "tool_api/tool_executor.hpp"
#include "runtime/rw_lock.hpp"

namespace tarnwick::acp {

// The client's file-system capabilities; both false until "initialize".
struct ClientCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
};

// Replaced whole by each "initialize" under the write lock; readers copy the
// flags under the read lock and never hold it across a request.
class ClientCapabilitiesSlot {
 public:
  boost::asio::awaitable<void> replace(ClientCapabilities capabilities);
  boost::asio::awaitable<ClientCapabilities> read();

 private:
  runtime::RwLock lock_;
  ClientCapabilities value_;
};

// Sends the "session/update" notifications of one session on one
// connection, its own part of them written once: a turn streams thousands.
// Holds the connection's notifier, not the connection: once the connection
// has ended (or if it had when this was made), every send fails as Other.
class SessionUpdateSender final : public prompt_turn::SessionUpdates {
 public:
  // `base_tools` gives the kinds of the tool calls a turn's events show;
  // without it they show as "other".
  SessionUpdateSender(std::optional<jsonrpc::Notifier> notifier, std::string_view session_id,
                      tools::ToolExecutorPtr base_tools = nullptr);
  SessionUpdateSender(SessionUpdateSender&&) = default;
  SessionUpdateSender& operator=(SessionUpdateSender&&) = delete;
  ~SessionUpdateSender() override { flush(); }

  // Queues the notification with `update` as its update.
  Result<void> send(nlohmann::ordered_json update);
  // The update session_update_for gives for `event`, if any.
  Result<void> send_event(const agent::AgentEvent& event) override;
  // Holds one streamed delta's "agent_message_chunk" (session_update_text.hpp),
  // the text escaped straight into a batch of this sender's own: the
  // connection's lock is taken once per flush, not once per delta.
  Result<void> send_message_chunk(std::string_view text, bool thinking) override;
  void flush() override;

 private:
  std::optional<jsonrpc::Notifier> notifier_;
  tools::ToolExecutorPtr base_tools_;
  jsonrpc::OutgoingBatch held_;
  std::string prefix_;       // the notification's text up to `"update":`
  std::string chunk_start_;  // prefix_, then a chunk update up to its text
  std::string text_end_;     // what follows the text of an answer chunk
  std::string thinking_end_;  // and of a reasoning chunk
};

// A clonable handle on the connection to the client. It does not keep the
// connection alive: once the server has dropped it, calls fail as closed.
class PeerHandle {
 public:
  void attach(const std::shared_ptr<jsonrpc::Connection>& connection);

  // The request's result, or its failure (closed when the connection is gone).
  boost::asio::awaitable<jsonrpc::CallResult> call(std::string method, nlohmann::ordered_json params) const;
  // A sender of `session_id`'s updates for as long as a turn streams them.
  SessionUpdateSender session_updates(std::string_view session_id, tools::ToolExecutorPtr base_tools = nullptr) const;

 private:
  std::shared_ptr<jsonrpc::Connection> connection() const;

  mutable std::mutex mutex_;
  std::weak_ptr<jsonrpc::Connection> connection_;
};

}  // namespace tarnwick::acp
