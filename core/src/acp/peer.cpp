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

Result<void> PeerHandle::send_session_update(const std::string& session_id, nlohmann::ordered_json update,
                                             std::optional<nlohmann::ordered_json> meta) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(CoreError::other("connection closed"));
  // The params text written directly: one update per streamed chunk, so no
  // intermediate object.
  std::string params = R"({"sessionId":)";
  params += json::write(nlohmann::ordered_json(session_id));
  params += R"(,"update":)";
  params += json::write(update);
  if (meta) {
    params += R"(,"_meta":)";
    params += json::write(*meta);
  }
  params += '}';
  if (!connection->notify("session/update", jsonrpc::RawJson::trusted(std::move(params)))) {
    return std::unexpected(CoreError::other("connection closed"));
  }
  return {};
}

}  // namespace tarnwick::acp
