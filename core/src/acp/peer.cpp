#include "acp/peer.hpp"

#include "json/json.hpp"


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
  auto connection = this->connection();
  if (!connection) {
    co_return std::unexpected(jsonrpc::CallError::local(jsonrpc::CallError::Kind::closed,
                                                        "connection closed: the connection was dropped"));
  }
  co_return co_await connection->call(std::move(method), jsonrpc::RawJson::from_value(params));
}

std::pair<std::shared_ptr<jsonrpc::Connection>, std::string> PeerHandle::begin_session_update(
    const std::string& session_id, std::size_t more) const {
  std::lock_guard lock(mutex_);
  auto connection = connection_.lock();
  if (!connection) return {};
  if (prefix_.empty() || prefix_session_ != session_id) {
    prefix_.clear();
    jsonrpc::begin_notification(prefix_, "session/update");
    prefix_ += R"({"sessionId":)";
    json::append_quoted(prefix_, session_id);
    prefix_ += R"(,"update":)";
    prefix_session_ = session_id;
  }
  std::string text;
  text.reserve(prefix_.size() + more + 2);
  text += prefix_;
  return {std::move(connection), std::move(text)};
}

Result<void> PeerHandle::finish_session_update(const std::shared_ptr<jsonrpc::Connection>& connection,
                                               std::string text) const {
  text += "}}";
  if (!connection || !connection->notify_text(std::move(text))) {
    return std::unexpected(CoreError::other("connection closed"));
  }
  return {};
}

// Both write the whole notification as one text, the update in place.
Result<void> PeerHandle::send_session_update(const std::string& session_id, nlohmann::ordered_json update,
                                             std::optional<nlohmann::ordered_json> meta) const {
  auto [connection, text] = begin_session_update(session_id, 0);
  if (!connection) return std::unexpected(CoreError::other("connection closed"));
  json::Writer(text, json::Style::compact).value(update);
  if (meta) {
    text += R"(,"_meta":)";
    json::Writer(text, json::Style::compact).value(*meta);
  }
  return finish_session_update(connection, std::move(text));
}

Result<void> PeerHandle::send_session_update_json(const std::string& session_id,
                                                  std::string_view update_json) const {
  auto [connection, text] = begin_session_update(session_id, update_json.size());
  if (!connection) return std::unexpected(CoreError::other("connection closed"));
  text += update_json;
  return finish_session_update(connection, std::move(text));
}

}  // namespace tarnwick::acp
