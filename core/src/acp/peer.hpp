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

// A clonable handle on the connection to the client. It does not keep the
// connection alive: once the server has dropped it, calls fail as closed.
class PeerHandle {
 public:
  void attach(const std::shared_ptr<jsonrpc::Connection>& connection);

  // The request's result, or its failure (closed when the connection is gone).
  boost::asio::awaitable<jsonrpc::CallResult> call(std::string method, nlohmann::ordered_json params) const;
  // Queues "session/update" {"sessionId", "update"[, "_meta"]} without
  // waiting; Other when the connection has ended.
  Result<void> send_session_update(const std::string& session_id, nlohmann::ordered_json update,
                                   std::optional<nlohmann::ordered_json> meta = std::nullopt) const;
  // The same with `update` already written as compact JSON text (unchecked):
  // the streamed chunks, which go out without an intermediate value.
  Result<void> send_session_update_json(const std::string& session_id, std::string_view update_json) const;

 private:
  std::shared_ptr<jsonrpc::Connection> connection() const;
  // Makes prefix_ the notification text up to `"update":` for `session_id`.
  // Called with mutex_ held.
  void prepare_prefix(const std::string& session_id) const;

  mutable std::mutex mutex_;
  std::weak_ptr<jsonrpc::Connection> connection_;
  // The start of the last session's updates: a turn streams thousands.
  mutable std::string prefix_session_;
  mutable std::string prefix_;
};

}  // namespace tarnwick::acp
