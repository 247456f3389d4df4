#include "connection/embedded.hpp"

#include <fcntl.h>

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "acp/agent_server.hpp"
#include "acp/live_sessions.hpp"
#include "agent_runtime/agent_build.hpp"
#include "agent_runtime/runtime_state.hpp"
#include "config/app_config.hpp"
#include "config/skills.hpp"
#include "connection/acp_prompt.hpp"
#include "connection/acp_sessions.hpp"
#include "json/json.hpp"
#include "jsonrpc/line_transport.hpp"
#include "mcp/server_state.hpp"
#include "platform/pipe.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/race.hpp"
#include "runtime/task_group.hpp"
#include "session/store.hpp"

namespace asio = boost::asio;

namespace tarnwick {
namespace {

using Json = nlohmann::ordered_json;
using agent_runtime::RuntimeState;

// One direction of the pipe: our two ends, non-blocking, watched by the
// runtime; the kernel buffers at most kPipeBytes.
struct PipeDirection {
  platform::PipeReader reader;
  platform::PipeWriter writer;
};

Result<PipeDirection> open_direction(asio::any_io_executor executor) {
  auto fds = platform::open_pipe();
  if (!fds) return std::unexpected(std::move(fds.error()));
  // The default size already, made explicit: the pipe's bound is what the
  // back-pressure between the two sides rests on.
  (void)::fcntl(fds->write_fd, F_SETPIPE_SZ, static_cast<int>(EmbeddedConnection::kPipeBytes));
  auto reader = platform::PipeReader::adopt(executor, fds->read_fd);
  auto writer = platform::PipeWriter::adopt(executor, fds->write_fd);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (!writer) return std::unexpected(std::move(writer.error()));
  return PipeDirection{std::move(*reader), std::move(*writer)};
}

Result<Uuid> session_uuid(const std::string& session_id) {
  auto uuid = Uuid::parse(session_id);
  if (!uuid) return std::unexpected(CoreError::invalid_argument("invalid session id"));
  return *uuid;
}

// The server's task: serves until the pipe closes, then tells whoever
// watches that the agent has gone.
asio::awaitable<void> serve_agent(std::shared_ptr<RuntimeState> runtime, std::unique_ptr<jsonrpc::Transport> transport,
                                  runtime::CancellationToken ended) {
  struct Ended {
    runtime::CancellationToken token;
    ~Ended() { token.cancel(); }
  } ended_on_exit{std::move(ended)};
  (void)co_await acp::serve_agent_connection(std::move(runtime), std::move(transport));
}

}  // namespace

// One start's agent: the runtime, the client connection to it and the
// update channels of that client.
struct EmbeddedConnection::Agent {
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<jsonrpc::Connection> acp;
  std::shared_ptr<UpdateChannels> update_channels;
  runtime::CancellationToken ended;

  ~Agent() {
    // Fails this client's pending requests; its transport, and so the pipe,
    // goes with its tasks, and the agent task ends on the closed pipe.
    if (acp) acp->close("the agent was restarted or stopped");
  }
};

EmbeddedConnection::EmbeddedConnection(EventSink& events, std::filesystem::path config_path,
                                       std::filesystem::path workspace_dir,
                                       std::shared_ptr<PendingPermissions> pending_permissions,
                                       std::shared_ptr<runtime::TaskGroup> agent_tasks, std::shared_ptr<Agent> agent)
    : events_(events),
      config_path_(std::move(config_path)),
      workspace_dir_(std::move(workspace_dir)),
      pending_permissions_(std::move(pending_permissions)),
      agent_tasks_(std::move(agent_tasks)),
      agent_(std::move(agent)) {}

EmbeddedConnection::~EmbeddedConnection() {
  agent_.reset();
  // The group's tasks end on their own once their pipes have closed.
}

asio::awaitable<Result<std::shared_ptr<EmbeddedConnection>>> EmbeddedConnection::start(
    EventSink& events, std::filesystem::path config_path, std::filesystem::path workspace_dir,
    std::shared_ptr<PendingPermissions> pending_permissions) {
  auto agent_tasks = std::make_shared<runtime::TaskGroup>(co_await asio::this_coro::executor);
  auto agent = co_await start_agent(&events, pending_permissions, config_path, workspace_dir, agent_tasks);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  co_return std::shared_ptr<EmbeddedConnection>(new EmbeddedConnection(events, std::move(config_path),
                                                                       std::move(workspace_dir),
                                                                       std::move(pending_permissions),
                                                                       std::move(agent_tasks), std::move(*agent)));
}

asio::awaitable<Result<std::shared_ptr<EmbeddedConnection::Agent>>> EmbeddedConnection::start_agent(
    EventSink* events, std::shared_ptr<PendingPermissions> pending_permissions, std::filesystem::path config_path,
    std::filesystem::path workspace_dir, std::shared_ptr<runtime::TaskGroup> agent_tasks) {
  // 1. The configuration, read afresh.
  // (The job is a named local: GCC 12 destroys a lambda temporary inside a
  // co_await expression twice.)
  auto load = [path = config_path] { return AppConfig::load(path); };
  auto config = co_await runtime::spawn_blocking(std::move(load));
  if (!config) co_return std::unexpected(std::move(config.error()));

  // 2-3. A complete runtime (this is where the MCP servers start).
  agent_runtime::AgentBuildOptions build;
  build.app_config = std::move(*config);
  build.config_path = config_path;
  build.work_dir = workspace_dir;
  auto runtime = co_await agent_runtime::build_runtime_state(std::move(build));
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));

  // 4. The pipe: the client writes `to_agent` and reads `to_client`.
  auto executor = co_await asio::this_coro::executor;
  auto to_agent = open_direction(executor);
  if (!to_agent) co_return std::unexpected(std::move(to_agent.error()));
  auto to_client = open_direction(executor);
  if (!to_client) co_return std::unexpected(std::move(to_client.error()));
  const std::size_t kMaxMessage = acp::ServeOptions{}.max_message_bytes;

  // 5. The agent's task.
  auto agent = std::make_shared<Agent>();
  agent->runtime = *runtime;
  agent->update_channels = std::make_shared<UpdateChannels>();
  agent_tasks->spawn(serve_agent(
      *runtime,
      std::make_unique<jsonrpc::LineTransport>(std::move(to_agent->reader), std::move(to_client->writer), kMaxMessage),
      agent->ended));

  // 6-8. Our client over the other ends.
  agent->acp = start_acp_client(
      executor,
      std::make_unique<jsonrpc::LineTransport>(std::move(to_client->reader), std::move(to_agent->writer), kMaxMessage),
      AcpClientContext{.events = events,
                       .connection_id = "embedded",
                       .pending_permissions = std::move(pending_permissions),
                       .update_channels = agent->update_channels});

  // 9. "initialize"; its answer is not used. On failure `agent` goes, and
  // with it the client and then the agent task.
  auto initialized = co_await initialize_acp_client(agent->acp);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  co_return agent;
}

asio::awaitable<std::shared_ptr<EmbeddedConnection::Agent>> EmbeddedConnection::current_agent() {
  auto guard = co_await agent_lock_.read();
  co_return agent_;
}

asio::awaitable<Result<std::vector<SessionSummary>>> EmbeddedConnection::list_sessions() {
  auto agent = co_await current_agent();
  auto list = [dir = agent->runtime->history_dir] { return session::list_conversations(dir); };
  auto metas = co_await runtime::spawn_blocking(std::move(list));
  if (!metas) co_return std::unexpected(std::move(metas.error()));
  co_return session_summaries_from_metas(std::move(*metas));
}

asio::awaitable<Result<SessionHistory>> EmbeddedConnection::get_session(std::string session_id) {
  auto agent = co_await current_agent();
  auto uuid = session_uuid(session_id);
  if (!uuid) co_return std::unexpected(std::move(uuid.error()));
  auto load = [dir = agent->runtime->history_dir, id = *uuid] { return session::load_conversation(dir, id); };
  auto conversation = co_await runtime::spawn_blocking(std::move(load));
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  co_return conversation_to_history(std::move(*conversation));
}

asio::awaitable<Result<std::string>> EmbeddedConnection::new_session(std::string cwd, std::optional<std::string> model,
                                                                     std::vector<std::string> skills) {
  auto guard = co_await agent_lock_.read();
  acp::CreatedSession remembered{cwd, model, std::nullopt, skills};
  auto created = co_await acp_new_session(agent_->acp, agent_->update_channels, std::move(cwd), std::move(model),
                                          std::move(skills));
  guard.unlock();
  if (!created) co_return std::unexpected(std::move(created.error()));
  {
    std::lock_guard lock(created_mutex_);
    created_.insert_or_assign(created->session_id, std::move(remembered));
  }
  sessions_->activate(std::move(created->stream));
  co_return std::move(created->session_id);
}

std::optional<acp::CreatedSession> EmbeddedConnection::created_session(const std::string& session_id) const {
  std::lock_guard lock(created_mutex_);
  auto found = created_.find(session_id);
  if (found == created_.end()) return std::nullopt;
  return found->second;
}

asio::awaitable<Result<void>> EmbeddedConnection::load_session(std::string session_id, std::string cwd) {
  // The running turn keeps its stream.
  if (sessions_->is_prompting(session_id)) co_return Result<void>{};
  auto guard = co_await agent_lock_.read();
  auto stream = co_await acp_load_session(agent_->acp, agent_->update_channels, session_id, std::move(cwd));
  if (!stream) {
    // The agent loads stored sessions only. One created here and never
    // prompted has nothing stored, and a restart has dropped it from the
    // agent: it is made live again under its id.
    auto created = created_session(session_id);
    auto uuid = Uuid::parse(session_id);
    if (!created || !uuid) co_return std::unexpected(std::move(stream.error()));
    auto exists = [dir = agent_->runtime->history_dir, id = *uuid] { return session::conversation_exists(dir, id); };
    auto stored = co_await runtime::spawn_blocking(std::move(exists));
    if (!stored || *stored) co_return std::unexpected(std::move(stream.error()));
    auto revived = co_await acp::revive_created_session(agent_->runtime, *uuid, std::move(*created));
    if (!revived) co_return std::unexpected(std::move(revived.error()));
    stream = SessionStream::register_in(agent_->update_channels, session_id);
  }
  guard.unlock();
  sessions_->activate(std::move(*stream));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> EmbeddedConnection::set_model(std::string session_id, std::string provider,
                                                            std::string model) {
  auto agent = co_await current_agent();
  auto settings = agent->runtime->config.resolve_provider_model(provider, model);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto switched = co_await acp::set_session_model(agent->runtime, session_id, std::move(*settings));
  if (switched) {
    std::lock_guard lock(created_mutex_);
    if (auto found = created_.find(session_id); found != created_.end()) {
      found->second.provider = std::move(provider);
      found->second.model = std::move(model);
    }
  }
  co_return switched;
}

asio::awaitable<PromptOutcome> EmbeddedConnection::prompt(std::string session_id, std::string text,
                                                          std::vector<ImagePayload> images, UpdateCallback on_update) {
  auto taken = sessions_->take(session_id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  auto agent = co_await current_agent();
  auto acp = agent->acp;
  agent.reset();  // a restart during the turn may drop the old agent
  PromptOutcome outcome = co_await prompt_session(std::move(acp), std::move(*taken), session_id, std::move(text),
                                                  std::move(images), std::move(on_update));
  if (outcome) {
    // The turn stored the session: it loads like any other from now on.
    std::lock_guard lock(created_mutex_);
    created_.erase(session_id);
  }
  co_return outcome;
}

asio::awaitable<Result<void>> EmbeddedConnection::cancel(std::string session_id) {
  auto agent = co_await current_agent();
  auto sent = cancel_session(*agent->acp, session_id);
  if (!sent) co_return std::unexpected(CoreError::other(fmt::format("session/cancel failed: {}", sent.error().display())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> EmbeddedConnection::respond_permission(std::string tool_call_id,
                                                                     PermissionDecision decision) {
  co_return pending_permissions_->respond(tool_call_id, decision);
}

asio::awaitable<Result<void>> EmbeddedConnection::delete_session(std::string id_text) {
  auto uuid = session_uuid(id_text);
  if (!uuid) co_return std::unexpected(std::move(uuid.error()));
  // The form the agent gave the session's id in, whatever case the caller used.
  const std::string session_id = uuid->to_string();
  // A running turn writes the session's files as it ends; deleting them
  // before would see them come back.
  if (auto turn_end = sessions_->turn_end(session_id)) {
    if (auto cancelled = co_await cancel(session_id); !cancelled) co_return cancelled;
    auto ended = co_await runtime::with_timeout(runtime::Clock{}, kTurnStopLimit, turn_end->cancelled());
    if (!ended) {
      co_return std::unexpected(CoreError::other(
          fmt::format("session {} is still running a turn — stop it, then delete it", session_id)));
    }
  }
  auto agent = co_await current_agent();
  auto remove = [dir = agent->runtime->history_dir, id = *uuid] { return session::delete_conversation(dir, id); };
  auto removed = co_await runtime::spawn_blocking(std::move(remove));
  // A session created here and never prompted has no files: it is deleted
  // all the same. Any other failure leaves the session as it was, still
  // ready for its next prompt.
  if (!removed && !(removed.error().is(CoreError::Kind::NotFound) && created_session(session_id))) {
    co_return removed;
  }
  sessions_->remove(session_id);
  {
    std::lock_guard lock(created_mutex_);
    created_.erase(session_id);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<ModelsInfo>> EmbeddedConnection::list_models() {
  auto agent = co_await current_agent();
  co_return ModelsInfo::from_config(agent->runtime->config);
}

asio::awaitable<Result<std::vector<ToolSummary>>> EmbeddedConnection::list_tools() {
  auto agent = co_await current_agent();
  std::vector<ToolSummary> tools;
  if (agent->runtime->tools) {
    for (auto& definition : agent->runtime->tools->definitions()) {
      tools.push_back(ToolSummary{std::move(definition.name), std::move(definition.description)});
    }
  }
  co_return tools;
}

asio::awaitable<Result<std::vector<McpServerStatus>>> EmbeddedConnection::list_mcp_statuses() {
  auto agent = co_await current_agent();
  std::vector<McpServerStatus> statuses;
  for (const auto& state : agent->runtime->mcp_statuses.current()) {
    statuses.push_back(McpServerStatus{state.name, state.transport, state.connected, state.tool_count, state.error});
  }
  co_return statuses;
}

asio::awaitable<Result<std::vector<std::string>>> EmbeddedConnection::list_skills() {
  auto agent = co_await current_agent();
  auto list = [dir = agent->runtime->skills_dir] { return tarnwick::list_skills(dir); };
  co_return co_await runtime::spawn_blocking(std::move(list));
}

asio::awaitable<Result<void>> EmbeddedConnection::reconnect() {
  auto fresh = co_await start_agent(&events_, pending_permissions_, config_path_, workspace_dir_, agent_tasks_);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  std::shared_ptr<Agent> old;
  {
    auto guard = co_await agent_lock_.write();
    sessions_->clear();
    old = std::exchange(agent_, std::move(*fresh));
  }
  // `old` goes here, outside the lock.
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> EmbeddedConnection::work_dir() { co_return workspace_dir_.string(); }

asio::awaitable<std::shared_ptr<agent_runtime::RuntimeState>> EmbeddedConnection::runtime_for_testing() {
  auto agent = co_await current_agent();
  co_return agent->runtime;
}

asio::awaitable<runtime::CancellationToken> EmbeddedConnection::agent_ended_for_testing() {
  auto agent = co_await current_agent();
  co_return agent->ended;
}

}  // namespace tarnwick
