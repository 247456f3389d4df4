// RemoteWsConnection: an agent server elsewhere, reached over one WebSocket
// that carries ACP in frames (remote_bridge.hpp) and a small REST interface
// on the same host for the listings (remote_rest.hpp).
//
// Opening turns the stored URL into the WebSocket and REST URLs
// (remote_url.hpp), opens the WebSocket, starts our ACP client over the
// bridge and exchanges "initialize". The connection's access token goes as
// "Authorization: Bearer {}" on the handshake and on every REST request, and
// never in the clear to another machine than this one. A password in the URL
// never shows in a text the connection gives out (its `url`, its errors).
//
// Locks: the current client sits behind an asynchronous reader-writer lock.
// `new_session` and `load_session` hold it for reading across their ACP
// exchange; the prompt, `set_model` and `cancel` only to copy the client's
// handle. Only `reconnect` writes, for the swap, taking it before the session
// table's lock.
//
// Lifetime: when the server closes the WebSocket or the network fails, the
// client's connection ends: every ACP operation fails from then on, `info`
// reports "disconnected", and the REST calls keep working. Nothing reconnects
// by itself. Dropping the connection (or the client a reconnect replaces)
// closes the client's ACP connection, failing its pending requests, and then
// the socket.
//
// Thread safety: as Connection.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/acp_client.hpp"
#include "connection/connection.hpp"
#include "connection/event_sink.hpp"
#include "connection/remote_bridge.hpp"
#include "connection/remote_rest.hpp"
#include "connection/remote_url.hpp"
#include "connection/session_table.hpp"
#include "runtime/rw_lock.hpp"

namespace tarnwick {

class RemoteWsConnection final : public Connection {
 public:
  // Opens the connection for a stored record; must run on a runtime::Runtime.
  // `events` outlives that runtime. Fails with Other, nothing left running:
  //   "invalid URL '{}': {}", "unsupported URL scheme '{}' — use http(s):// or
  //   ws(s)://" (remote_urls); "invalid remote URL: {}", "invalid auth token:
  //   {}", "failed to connect to {}: {}" (open_frame_bridge); "ACP initialize
  //   failed: {}" (also when the answer does not come within the open
  //   time-out); "failed to build HTTP client: {}".
  static boost::asio::awaitable<Result<std::shared_ptr<RemoteWsConnection>>> open(
      EventSink& events, std::string id, std::string name, std::string url, std::optional<std::string> auth_token,
      RemoteOptions options);
  // The same with the production options. Not a coroutine itself: g++ 12
  // mishandles a coroutine's defaulted by-value parameter.
  static boost::asio::awaitable<Result<std::shared_ptr<RemoteWsConnection>>> open(
      EventSink& events, std::string id, std::string name, std::string url, std::optional<std::string> auth_token) {
    return open(events, std::move(id), std::move(name), std::move(url), std::move(auth_token), RemoteOptions{});
  }

  ~RemoteWsConnection() override;

  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  ConnectionKind kind() const override { return ConnectionKind::remote_ws; }
  ConnectionCapabilities capabilities() const override { return {false, false}; }
  // The REST base URL, password and all (ConnectionInfo::to_json hides it).
  std::optional<std::string> url() const override;
  // "disconnected" once the current client's connection has ended.
  ConnectionInfo info() const override;

  // In the server's order. The REST calls fail as remote_rest.hpp says.
  boost::asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() override;
  boost::asio::awaitable<Result<SessionHistory>> get_session(std::string session_id) override;
  // "session/new failed: {}".
  boost::asio::awaitable<Result<std::string>> new_session(std::string cwd, std::optional<std::string> model,
                                                          std::vector<std::string> skills) override;
  // "session/load failed: {}" (a stream the session had stays in place);
  // nothing is sent while the session's turn runs.
  boost::asio::awaitable<Result<void>> load_session(std::string session_id, std::string cwd) override;
  // "session/set_config_option" with the model name only; "session/set_config_option failed: {}".
  boost::asio::awaitable<Result<void>> set_model(std::string session_id, std::string provider,
                                                 std::string model) override;
  boost::asio::awaitable<PromptOutcome> prompt(std::string session_id, std::string text,
                                               std::vector<ImagePayload> images, UpdateCallback on_update) override;
  // "session/cancel failed: {}" when it cannot be sent.
  boost::asio::awaitable<Result<void>> cancel(std::string session_id) override;
  boost::asio::awaitable<Result<void>> respond_permission(std::string tool_call_id,
                                                          PermissionDecision decision) override;
  // Always "delete is not supported on remote connections yet"; nothing is sent.
  boost::asio::awaitable<Result<void>> delete_session(std::string session_id) override;
  boost::asio::awaitable<Result<ModelsInfo>> list_models() override;
  boost::asio::awaitable<Result<std::vector<ToolSummary>>> list_tools() override;
  boost::asio::awaitable<Result<std::vector<McpServerStatus>>> list_mcp_statuses() override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_skills() override;
  // A new WebSocket and client, swapped in; every session must then be loaded
  // again. On failure the current client keeps serving.
  boost::asio::awaitable<Result<void>> reconnect() override;
  // The server's working directory, from "/api/config".
  boost::asio::awaitable<Result<std::string>> work_dir() override;

  // Test hooks.
  const SessionTable& sessions_for_testing() const { return *sessions_; }
  const std::shared_ptr<PendingPermissions>& pending_permissions_for_testing() const { return pending_permissions_; }
  // Completes once the current client's connection has ended.
  boost::asio::awaitable<void> client_closed_for_testing();

 private:
  struct Client;
  RemoteWsConnection(EventSink& events, std::string id, std::string name, RemoteUrls urls,
                     std::optional<std::string> auth_token, RemoteOptions options, RemoteRest rest,
                     std::shared_ptr<PendingPermissions> pending_permissions, std::shared_ptr<Client> client);
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> connect(
      EventSink* events, std::string id, std::string ws_url, std::shared_ptr<PendingPermissions> pending_permissions,
      std::optional<std::string> auth_token, RemoteOptions options);
  boost::asio::awaitable<std::shared_ptr<Client>> current_client();

  EventSink& events_;
  const std::string id_;
  const std::string name_;
  const RemoteUrls urls_;
  const std::optional<std::string> auth_token_;
  const RemoteOptions options_;
  const RemoteRest rest_;
  const std::shared_ptr<PendingPermissions> pending_permissions_;
  const std::shared_ptr<SessionTable> sessions_ = SessionTable::create();
  runtime::RwLock client_lock_;
  std::shared_ptr<Client> client_;  // under client_lock_
  // The current client's ACP connection, for `info`, which may not wait.
  mutable std::mutex info_mutex_;
  std::shared_ptr<jsonrpc::Connection> info_acp_;
};

}  // namespace tarnwick
