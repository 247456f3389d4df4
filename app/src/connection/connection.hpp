// Connection: how the desktop backend reaches an agent.
//
// Every agent the backend can talk to is a connection behind this interface,
// held in the application state's registry under its id: the embedded
// connection (the agent core in this process) and remote connections (an
// agent server over a WebSocket and a REST interface). The backend commands
// resolve a connection and call one of its operations; nothing else talks to
// an agent.
//
// The operations keep this order (it is the interface's). The first six
// answer at once and cannot fail; `info` must not take any lock of the
// application state (the connection list calls it while holding the
// registry's read lock). The others complete later with their value or a
// CoreError, whose display text is what a failing command reports.
//
// Ownership: connections are shared handles. A command takes its own handle,
// so a connection removed from the registry (or replaced under its id) lives
// until the last running operation on it has finished; nothing tears one
// down explicitly.
//
// Thread safety: every operation may run concurrently with any other on the
// same connection, from any thread or task; each connection guards its own
// state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/models_info.hpp"
#include "connection/session_history.hpp"
#include "connection/session_summary.hpp"
#include "errors/core_error.hpp"

namespace tarnwick {

// Written in JSON as "embedded", "subprocess", "remote_ws". No connection of
// the kind `subprocess` is ever made; the name is kept for the page.
enum class ConnectionKind : std::uint8_t { embedded, subprocess, remote_ws };

std::string_view connection_kind_text(ConnectionKind kind);

// What the page may do through a connection: (true, true) for the embedded
// connection, (false, false) for a remote one.
struct ConnectionCapabilities {
  bool can_edit_host_config = false;
  bool supports_delete = false;

  bool operator==(const ConnectionCapabilities&) const = default;
};

// One connection as the connection list shows it.
struct ConnectionInfo {
  std::string id;
  std::string name;
  ConnectionKind kind = ConnectionKind::embedded;
  bool can_edit_host_config = false;
  bool supports_delete = false;
  std::string status = "connected";  // "connected" or "disconnected"
  bool is_default = false;
  std::optional<std::string> url;  // as stored or live, password and all

  bool operator==(const ConnectionInfo&) const = default;

  // {"id","name","kind","canEditHostConfig","supportsDelete","status",
  // "isDefault"[,"url"]}: "url" is left out when absent, and shown with the
  // password of its user information hidden.
  nlohmann::ordered_json to_json() const;
};

// The user's answer to a permission request, as an index: the waiting request
// answers with the option id of that index.
enum class PermissionDecision : std::uint8_t { allow_once, allow_always, reject_once, reject_always };

// "allow_once", "allow_always", "reject_once", "reject_always".
std::string_view permission_option_id(PermissionDecision decision);
// The decision named by exactly one of those texts; nothing for any other.
std::optional<PermissionDecision> permission_decision_from_text(std::string_view text);

// One update of a running prompt turn, as the page's stream events carry it.
struct StreamUpdate {
  struct Chunk {
    std::string text;
    bool is_thinking = false;
    bool operator==(const Chunk&) const = default;
  };
  struct ToolCall {
    std::string tool_call_id;
    std::string name;
    std::optional<nlohmann::ordered_json> input;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolUpdate {
    std::string tool_call_id;
    std::string status;
    std::optional<nlohmann::ordered_json> output;
    bool operator==(const ToolUpdate&) const = default;
  };
  using Variant = std::variant<Chunk, ToolCall, ToolUpdate>;

  Variant value;
  bool operator==(const StreamUpdate&) const = default;
};

// Called once per update of the turn, in order, on the turn's own task and
// never concurrently with itself. It cannot fail.
using UpdateCallback = std::function<void(StreamUpdate)>;

// A finished turn: its notice (none for an ordinary end or a cancel), or the
// failure: SessionLocked when another process holds the session, else Other.
using PromptOutcome = Result<std::optional<std::string>>;

class Connection {
 public:
  virtual ~Connection() = default;

  // 0-5: immediate.
  virtual std::string id() const = 0;  // the registry key
  virtual std::string name() const = 0;
  virtual ConnectionKind kind() const = 0;
  virtual ConnectionCapabilities capabilities() const = 0;
  virtual std::optional<std::string> url() const = 0;
  // Status "connected" and is_default false always (the connection list sets
  // is_default); the rest from the operations above.
  virtual ConnectionInfo info() const;

  // 6: the stored sessions, newest first.
  virtual boost::asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() = 0;
  // 7: one stored session converted for the page.
  virtual boost::asio::awaitable<Result<SessionHistory>> get_session(std::string session_id) = 0;
  // 8: a new session; the session can be prompted at once. Its id.
  virtual boost::asio::awaitable<Result<std::string>> new_session(std::string cwd, std::optional<std::string> model,
                                                                  std::vector<std::string> skills) = 0;
  // 9: makes a stored session ready to be prompted. A session whose prompt
  // is running is left alone (success, nothing sent). On failure the session
  // stays as ready as it was: its updates still reach its next turn.
  virtual boost::asio::awaitable<Result<void>> load_session(std::string session_id, std::string cwd) = 0;
  // 10
  virtual boost::asio::awaitable<Result<void>> set_model(std::string session_id, std::string provider,
                                                         std::string model) = 0;
  // 11: one turn; `on_update` gets every update of it before this completes.
  // A second prompt on a session whose turn runs fails at once with "session
  // {} not active — call activate_session first (or a prompt is already
  // running)", as does one on a session not created or loaded since the last
  // start or reconnect.
  virtual boost::asio::awaitable<PromptOutcome> prompt(std::string session_id, std::string text,
                                                       std::vector<ImagePayload> images,
                                                       UpdateCallback on_update) = 0;
  // 12: asks the agent to stop the session's turn; does not wait for it.
  virtual boost::asio::awaitable<Result<void>> cancel(std::string session_id) = 0;
  // 13: answers the permission request waiting under `tool_call_id`; fails
  // with "no pending permission request {}" when none waits.
  virtual boost::asio::awaitable<Result<void>> respond_permission(std::string tool_call_id,
                                                                  PermissionDecision decision) = 0;
  // 14
  virtual boost::asio::awaitable<Result<void>> delete_session(std::string session_id) = 0;
  // 15-18: what the agent offers.
  virtual boost::asio::awaitable<Result<ModelsInfo>> list_models() = 0;
  virtual boost::asio::awaitable<Result<std::vector<ToolSummary>>> list_tools() = 0;
  virtual boost::asio::awaitable<Result<std::vector<McpServerStatus>>> list_mcp_statuses() = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> list_skills() = 0;
  // 19: restarts the agent (embedded) or the client (remote) in place; on
  // failure the old one keeps serving.
  virtual boost::asio::awaitable<Result<void>> reconnect() = 0;
  // 20: the agent's working directory as the page shows it.
  virtual boost::asio::awaitable<Result<std::string>> work_dir() = 0;
};

}  // namespace tarnwick
