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

namespace {

// The whole "session/update" notification written as one text, so a
// streamed chunk costs one string: {"sessionId", "update"[, "_meta"]}.
template <class AppendUpdate>
Result<void> queue_session_update(const std::shared_ptr<jsonrpc::Connection>& connection,
                                  const std::string& session_id, std::size_t update_bytes,
                                  AppendUpdate&& append_update,
                                  const std::optional<nlohmann::ordered_json>& meta) {
  if (!connection) return std::unexpected(CoreError::other("connection closed"));
  std::string text;
  text.reserve(80 + session_id.size() + update_bytes);
  jsonrpc::begin_notification(text, "session/update");
  text += R"({"sessionId":)";
  json::append_quoted(text, session_id);
  text += R"(,"update":)";
  append_update(text);
  if (meta) {
    text += R"(,"_meta":)";
    json::Writer(text, json::Style::compact).value(*meta);
  }
  text += "}}";
  if (!connection->notify_text(std::move(text))) return std::unexpected(CoreError::other("connection closed"));
  return {};
}

}  // namespace

Result<void> PeerHandle::send_session_update(const std::string& session_id, nlohmann::ordered_json update,
                                             std::optional<nlohmann::ordered_json> meta) const {
  auto append = [&](std::string& out) { json::Writer(out, json::Style::compact).value(update); };
  return queue_session_update(connection(), session_id, 0, append, meta);
}

Result<void> PeerHandle::send_session_update_json(const std::string& session_id,
                                                  std::string_view update_json) const {
  auto append = [&](std::string& out) { out += update_json; };
  return queue_session_update(connection(), session_id, update_json.size(), append, std::nullopt);
}

}  // namespace tarnwick::acp
