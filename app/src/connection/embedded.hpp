// EmbeddedConnection: the agent core in this process, reached over ACP.
//
// Each start loads config.toml, builds a complete agent runtime from it and
// joins the ACP agent (the core's server) and our ACP client with a duplex
// pipe of 64 KiB per direction (a kernel pipe pair inside this process, so a
// writer waits while its direction is full), then exchanges "initialize".
// The two sides share nothing else. `reconnect` builds a whole new agent
// first and swaps it in, so a failed restart leaves the old agent serving.
//
// Locks: the current agent sits behind an asynchronous reader-writer lock.
// `new_session` and `load_session` hold it for reading across their ACP
// exchange; every other operation only to copy a handle (a restart may swap
// the agent meanwhile; the work finishes on the old one). Only `reconnect`
// writes, for the swap, taking it before the session table's lock.
//
// Lifetime: the id is "embedded" and the name "Local"; the object keeps its
// identity across restarts. Dropping the old agent closes its client
// connection, which fails that agent's pending requests (a running turn ends
// with the connection's "connection closed: ..." text); the agent task then
// sees its pipe close, cancels its turns and releases its runtime. Dropping
// the connection does the same for the current agent.
//
// Thread safety: as Connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acp/live_sessions.hpp"
#include "connection/acp_client.hpp"
#include "connection/connection.hpp"
#include "connection/event_sink.hpp"
#include "connection/session_table.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/rw_lock.hpp"

namespace tarnwick::agent_runtime {
struct RuntimeState;
}
namespace tarnwick::runtime {
class TaskGroup;
}

namespace tarnwick {

class EmbeddedConnection final : public Connection {
 public:
  // Each direction of the pipe between the client and the agent.
  static constexpr std::size_t kPipeBytes = 65536;
  // How long delete_session waits for a cancelled turn to end: a turn ends
  // its model request and tools at once, then writes its files.
  static constexpr std::chrono::seconds kTurnStopLimit{10};

  // Starts the agent from `config_path` with `workspace_dir` as its work
  // directory; must run on a runtime::Runtime. `events` outlives that
  // runtime. `pending_permissions` is the connection's for good (it outlives
  // restarts). Failures, with nothing left running:
  // - ConfigError "Config file not found at {}.{}" (the hint " Run `tarnwick
  //   init` to create one." only for the default path), IoError for another
  //   read failure, the parser's error for bad TOML;
  // - the runtime build's error;
  // - Other "ACP initialize failed: {}".
  static boost::asio::awaitable<Result<std::shared_ptr<EmbeddedConnection>>> start(
      EventSink& events, std::filesystem::path config_path, std::filesystem::path workspace_dir,
      std::shared_ptr<PendingPermissions> pending_permissions);

  ~EmbeddedConnection() override;

  std::string id() const override { return "embedded"; }
  std::string name() const override { return "Local"; }
  ConnectionKind kind() const override { return ConnectionKind::embedded; }
  ConnectionCapabilities capabilities() const override { return {true, true}; }
  std::optional<std::string> url() const override { return std::nullopt; }

  // Newest first, from the runtime's history directory.
  boost::asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() override;
  // InvalidArgument "invalid session id" for a non-UUID; the store's errors
  // (NotFound for a session never written).
  boost::asio::awaitable<Result<SessionHistory>> get_session(std::string session_id) override;
  // "session/new" with `_meta` {"model"?, "skills"?} (always present); Other
  // "session/new failed: {}".
  boost::asio::awaitable<Result<std::string>> new_session(std::string cwd, std::optional<std::string> model,
                                                          std::vector<std::string> skills) override;
  // "session/load"; the agent's replay is discarded (the page reads the
  // history with get_session). A session with a prompt running is skipped;
  // an idle one is loaded again and its stream replaced. A session this
  // connection created that has no stored conversation yet cannot be loaded:
  // it is made live again as created (after a restart the new agent has
  // never seen it) and gets a new stream. Other "session/load failed: {}"
  // (a stream the session had stays in place); the revival's error.
  boost::asio::awaitable<Result<void>> load_session(std::string session_id, std::string cwd) override;
  // On the runtime directly: the configuration's resolution error, or the
  // live session's (NotFound when it is not live).
  boost::asio::awaitable<Result<void>> set_model(std::string session_id, std::string provider,
                                                 std::string model) override;
  boost::asio::awaitable<PromptOutcome> prompt(std::string session_id, std::string text,
                                               std::vector<ImagePayload> images, UpdateCallback on_update) override;
  // Sends "session/cancel" even with no turn running; Other "session/cancel
  // failed: {}" when it cannot be sent.
  boost::asio::awaitable<Result<void>> cancel(std::string session_id) override;
  boost::asio::awaitable<Result<void>> respond_permission(std::string tool_call_id,
                                                          PermissionDecision decision) override;
  // A turn running on the session is cancelled first and waited for (at
  // most kTurnStopLimit), since its end writes the session's files; Other
  // "session {} is still running a turn — stop it, then delete it" when it
  // outlasts the limit, the session left as it was. Then deletes its stored
  // files, and only once that has succeeded (or the session is one created
  // here that has none yet) drops the session's stream and its revival
  // record, so it can be neither prompted nor activated again (the agent's
  // live session is left to its eviction). A failure changes nothing:
  // InvalidArgument "invalid session id" before anything is done; NotFound
  // "Conversation {} not found"; IoError.
  boost::asio::awaitable<Result<void>> delete_session(std::string session_id) override;
  // 15-17 describe the runtime of the last start or restart; skills are read
  // from the directory on every call.
  boost::asio::awaitable<Result<ModelsInfo>> list_models() override;
  boost::asio::awaitable<Result<std::vector<ToolSummary>>> list_tools() override;
  boost::asio::awaitable<Result<std::vector<McpServerStatus>>> list_mcp_statuses() override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_skills() override;
  // A new agent from the current configuration, swapped in; every session
  // must then be loaded again. On failure (as for `start`) the old agent is
  // untouched.
  boost::asio::awaitable<Result<void>> reconnect() override;
  // The workspace directory given at start, never the configuration's.
  boost::asio::awaitable<Result<std::string>> work_dir() override;

  // Test hooks: the client-side sessions; the current agent's runtime; a
  // token cancelled once the current agent's task has ended.
  const SessionTable& sessions_for_testing() const { return *sessions_; }
  boost::asio::awaitable<std::shared_ptr<agent_runtime::RuntimeState>> runtime_for_testing();
  boost::asio::awaitable<runtime::CancellationToken> agent_ended_for_testing();

 private:
  struct Agent;
  EmbeddedConnection(EventSink& events, std::filesystem::path config_path, std::filesystem::path workspace_dir,
                     std::shared_ptr<PendingPermissions> pending_permissions,
                     std::shared_ptr<runtime::TaskGroup> agent_tasks, std::shared_ptr<Agent> agent);
  static boost::asio::awaitable<Result<std::shared_ptr<Agent>>> start_agent(
      EventSink* events, std::shared_ptr<PendingPermissions> pending_permissions, std::filesystem::path config_path,
      std::filesystem::path workspace_dir, std::shared_ptr<runtime::TaskGroup> agent_tasks);
  boost::asio::awaitable<std::shared_ptr<Agent>> current_agent();
  std::optional<acp::CreatedSession> created_session(const std::string& session_id) const;

  EventSink& events_;
  const std::filesystem::path config_path_;
  const std::filesystem::path workspace_dir_;
  const std::shared_ptr<PendingPermissions> pending_permissions_;
  const std::shared_ptr<SessionTable> sessions_ = SessionTable::create();
  // The agents' server tasks; each ends when its pipe closes.
  const std::shared_ptr<runtime::TaskGroup> agent_tasks_;
  runtime::RwLock agent_lock_;
  std::shared_ptr<Agent> agent_;  // under agent_lock_
  // The sessions created here and not stored yet (not prompted), by id, so
  // that they survive a restart; a session leaves when a turn of it has
  // ended or it is deleted.
  mutable std::mutex created_mutex_;
  std::unordered_map<std::string, acp::CreatedSession> created_;
};

}  // namespace tarnwick
