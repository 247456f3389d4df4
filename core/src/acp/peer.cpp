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

void PeerHandle::prepare_prefix(const std::string& session_id) const {
  if (!prefix_.empty() && prefix_session_ == session_id) return;
  prefix_.clear();
  jsonrpc::begin_notification(prefix_, "session/update");
  prefix_ += R"({"sessionId":)";
  json::append_quoted(prefix_, session_id);
  prefix_ += R"(,"update":)";
  prefix_session_ = session_id;
}

Result<void> PeerHandle::send_session_update(const std::string& session_id, nlohmann::ordered_json update,
                                             std::optional<nlohmann::ordered_json> meta) const {
  std::string update_json;
  json::Writer(update_json, json::Style::compact).value(update);
  if (meta) {
    update_json += R"(,"_meta":)";
    json::Writer(update_json, json::Style::compact).value(*meta);
  }
  return send_session_update_json(session_id, update_json);
}

// The notification goes into the connection's queue as three pieces, the
// update in place: no text of its own, since a turn streams thousands.
Result<void> PeerHandle::send_session_update_json(const std::string& session_id,
                                                  std::string_view update_json) const {
  std::shared_ptr<jsonrpc::Connection> connection;  // released after the lock
  std::lock_guard lock(mutex_);
  connection = connection_.lock();
  if (!connection) return std::unexpected(CoreError::other("connection closed"));
  prepare_prefix(session_id);
  if (!connection->notify_text({prefix_, update_json, "}}"})) {
    return std::unexpected(CoreError::other("connection closed"));
  }
  return {};
}

}  // namespace tarnwick::acp
