/*
 * Carries requests and session updates from the agent to the client of one connection. PeerHandle
 * holds the connection weakly and takes a strong reference for each use; the senders it makes keep
 * only a notifier. A SessionUpdateSender writes the fixed JSON around its updates once, then
 * gathers streamed chunks in a batch, while other updates go out one by one after a flush. That
 * flush is what keeps chunks and other updates in the order they were produced.
 */
#include "acp/peer.hpp"

#include "acp/session_update_text.hpp"
#include "json/json.hpp"
#include "tool_api/registry.hpp"

namespace tarnwick::acp {

boost::asio::awaitable<void> ClientCapabilitiesSlot::replace(ClientCapabilities capabilities) {
  auto guard = co_await lock_.write();
  value_ = capabilities;
}

boost::asio::awaitable<ClientCapabilities> ClientCapabilitiesSlot::read() {
  auto guard = co_await lock_.read();
  co_return value_;
}

void PeerHandle::attach(const std::shared_ptr<jsonrpc::Connection>& connection) {
  std::lock_guard lock(mutex_);
  connection_ = connection;
}

std::shared_ptr<jsonrpc::Connection> PeerHandle::connection() const {
  std::lock_guard lock(mutex_);
  return connection_.lock();
}

boost::asio::awaitable<jsonrpc::CallResult> PeerHandle::call(std::string method,
                                                             nlohmann::ordered_json params) const {
  // The strong reference lives in the coroutine frame and keeps the connection alive until the
  // answer arrives. The mutex is released before the wait.
  auto connection = this->connection();
  if (!connection) {
    co_return std::unexpected(jsonrpc::CallError::local(jsonrpc::CallError::Kind::closed,
                                                        "connection closed: the connection was dropped"));
  }
  co_return co_await connection->call(std::move(method), jsonrpc::RawJson::from_value(params));
}

SessionUpdateSender PeerHandle::session_updates(std::string_view session_id, tools::ToolExecutorPtr base_tools) const {
  std::optional<jsonrpc::Notifier> notifier;
  if (auto connection = this->connection()) notifier = connection->notifier();
  return SessionUpdateSender(std::move(notifier), session_id, std::move(base_tools));
}

SessionUpdateSender::SessionUpdateSender(std::optional<jsonrpc::Notifier> notifier, std::string_view session_id,
                                         tools::ToolExecutorPtr base_tools)
    : notifier_(std::move(notifier)),
      base_tools_(base_tools ? std::move(base_tools) : std::make_shared<tools::ToolRegistry>()),
      held_(notifier_ ? notifier_->framing() : jsonrpc::Framing::none) {
  jsonrpc::begin_notification(prefix_, "session/update");
  prefix_ += R"({"sessionId":)";
  json::append_quoted(prefix_, session_id);
  prefix_ += R"(,"update":)";
  chunk_start_ = prefix_;
  chunk_start_ += kChunkUpdateHead;
  // The tail closes the content and update objects, and the added "}}" closes the params and the
  // notification itself.
  text_end_ = chunk_update_tail(false);
  text_end_ += "}}";
  thinking_end_ = chunk_update_tail(true);
  thinking_end_ += "}}";
}

namespace {

Result<void> closed() { return std::unexpected(CoreError::other("connection closed")); }

// The most chunk bytes held before they go to the connection anyway.
constexpr std::size_t kMostHeldBytes = 1024 * 1024;

}  // namespace

Result<void> SessionUpdateSender::send(nlohmann::ordered_json update) {
  // Held chunks came first and must reach the client ahead of this update.
  flush();
  std::string update_json;
  json::Writer(update_json, json::Style::compact).value(update);
  if (!notifier_ || !notifier_->send_text({prefix_, update_json, "}}"})) return closed();
  return {};
}

Result<void> SessionUpdateSender::send_event(const agent::AgentEvent& event) {
  auto update = session_update_for(event, *base_tools_);
  // An event with nothing to show counts as success and does not flush the held chunks.
  if (!update) return {};
  return send(std::move(*update));
}

// Success means the chunk is held, not that it was sent; it leaves with a later flush.
Result<void> SessionUpdateSender::send_message_chunk(std::string_view text, bool thinking) {
  if (!notifier_ || !notifier_->is_open()) return closed();
  // The text is escaped straight into the batch: one copy per delta.
  const std::string_view end = thinking ? thinking_end_ : text_end_;
  held_.add_written([&](std::string& out) { json::append_quoted(out, chunk_start_, text, end); });
  // Bounded even when the stream never pauses.
  if (held_.byte_size() >= kMostHeldBytes) flush();
  return {};
}

void SessionUpdateSender::flush() {
  // The batch's result is dropped, as flush returns nothing; once the connection has closed, the
  // next send reports it.
  if (notifier_ && !held_.empty()) (void)notifier_->send_batch(held_);
}

}  // namespace tarnwick::acp
