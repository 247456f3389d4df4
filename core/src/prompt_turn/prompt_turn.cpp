#include "prompt_turn/prompt_turn.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/turn_loop.hpp"
#include "agent_runtime/runtime_state.hpp"
#include "context/context.hpp"
#include "delegate/delegate_tool.hpp"
#include "permission/permission.hpp"
#include "prompt_turn/session_lease.hpp"
#include "prompt_turn/turn_event_sink.hpp"
#include "runtime/blocking_pool.hpp"
#include "session_tasks/store_tasks.hpp"
#include "session_tasks/turn_writer.hpp"
#include "tool_api/overlay_executor.hpp"
#include "tool_api/scoped_executor.hpp"

namespace tarnwick::prompt_turn {

namespace {

// What the turn copies out of the live session while the map is locked.
struct TakenSession {
  // Declared before the guard, so the lock outlives its guard even when the
  // entry is dropped from the map during the turn.
  std::shared_ptr<runtime::Mutex> turn_lock;
  runtime::Mutex::Guard turn_guard;
  runtime::CancellationToken cancel;
  std::shared_ptr<llm::LlmProvider> provider;
  ProviderSettings settings;
  std::string recorded_cwd;
  std::string tools_cwd;
  std::vector<std::string> skills;
  std::shared_ptr<permission::DecisionStore> decisions;
  bool architect = false;
};

// Steps 3 to 8: the entry read under the live-session lock, its turn lock
// taken without waiting and a fresh token put in its slot.
boost::asio::awaitable<Result<TakenSession>> take_session(agent_runtime::RuntimeState& state,
                                                          std::string session_id) {
  auto map_guard = co_await state.sessions_lock.lock();
  agent_runtime::SessionEntry* entry = state.session(session_id);
  if (entry == nullptr) co_return std::unexpected(CoreError::not_found(fmt::format("session not found: {}", session_id)));
  TakenSession taken;
  taken.turn_lock = entry->turn_lock;
  taken.turn_guard = taken.turn_lock->try_lock();
  if (!taken.turn_guard.owns_lock()) co_return std::unexpected(CoreError::session_busy(session_id));
  entry->cancel_token = runtime::CancellationToken();
  taken.cancel = entry->cancel_token;
  entry->last_used = std::chrono::steady_clock::now();
  taken.provider = entry->client ? entry->client : state.default_client;
  taken.settings = entry->settings;
  taken.recorded_cwd = entry->requested_cwd;
  taken.tools_cwd = entry->cwd;
  taken.skills = entry->skills;
  taken.decisions = entry->permission_memory;
  taken.architect = entry->architect;
  co_return taken;
}

// The turn's tools: read-only ones for "architect"; for "code" the base
// executor with this turn's own delegate_task over the registered one.
tools::ToolExecutorPtr turn_executor(const agent_runtime::RuntimeState& state, const TakenSession& session) {
  if (session.architect) {
    return std::make_shared<tools::ScopedExecutor>(read_only_tool_names(*state.tools), state.tools);
  }
  if (!state.delegate_tool) return state.tools;
  auto delegate = std::make_shared<delegate::DelegateTool>(*state.delegate_tool, session.provider, session.settings);
  return std::make_shared<tools::OverlayExecutor>(state.tools, std::move(delegate));
}

// A store step whose failure the prompt does not report; only whether it
// succeeded is kept.
bool best_effort(const Result<void>& outcome) { return outcome.has_value(); }

// Queues the turn's closing save once: at the end of the turn, or on the way
// out of a turn that never got there. The conversation's messages are the
// ones the turn shares (and appends to) until then.
struct ClosingSave {
  session_tasks::TurnWriter& writer;
  Conversation& conversation;  // not used by the turn once queued
  std::shared_ptr<std::vector<Message>> history;
  bool queued = false;

  void queue() {
    if (std::exchange(queued, true)) return;
    conversation.messages = std::move(*history);
    writer.close(std::move(conversation));
  }
  ~ClosingSave() { queue(); }
};

}  // namespace

std::string_view stop_reason_text(agent::TurnStop stop) {
  switch (stop) {
    case agent::TurnStop::EndTurn: return "end_turn";
    case agent::TurnStop::MaxIterations: return "max_turn_requests";
    case agent::TurnStop::MaxTokens: return "max_tokens";
    case agent::TurnStop::Refusal: return "refusal";
    case agent::TurnStop::Cancelled: return "cancelled";
    case agent::TurnStop::EmptyResponse: return "end_turn";
  }
  return "end_turn";
}

std::vector<std::string> read_only_tool_names(const tools::ToolExecutor& executor) {
  std::vector<std::string> names;
  for (const tools::ToolDefinition& definition : executor.definitions()) {
    if (executor.descriptor(definition.name).read_only) names.push_back(definition.name);
  }
  return names;
}

boost::asio::awaitable<Result<std::string>> handle_prompt(Result<std::vector<ContentBlock>> content,
                                                           std::string session_id,
                                                           std::shared_ptr<agent_runtime::RuntimeState> state,
                                                           std::shared_ptr<ClientLink> link) {
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto uuid = Uuid::parse(session_id);
  if (!uuid) co_return std::unexpected(CoreError::invalid_argument("invalid session id format"));

  auto taken = co_await take_session(*state, session_id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  TakenSession& session = *taken;

  tools::ToolExecutorPtr executor = turn_executor(*state, session);
  auto gate = std::make_shared<permission::SessionPermissionGate>(link->make_prompter(session_id),
                                                                  session.decisions, executor);

  // From here on the lease goes with `lease` on every way out, cancellation
  // and destruction of this coroutine included. Taken on the blocking pool:
  // another process may hold the history directory's lock a while.
  // (Named, not a temporary: g++ 12 destroys a lambda temporary of a
  // co_await expression twice.)
  auto acquire = [dir = state->history_dir, id = *uuid, session_id] {
    return SessionLease::acquire(dir, id, session_id);
  };
  auto lease = co_await runtime::spawn_blocking(std::move(acquire));
  if (!lease) co_return std::unexpected(std::move(lease.error()));

  session_tasks::SessionRecordRequest request{
      state->history_dir, state->skills_dir,   state->system_md_path, state->config.default_skills,
      session.skills,       session.settings.model, session.settings.name, *uuid};
  auto record = co_await session_tasks::create_session_record(std::move(request));
  if (!record) co_return std::unexpected(std::move(record.error()));

  ConversationMeta& meta = record->conversation.meta;
  auto history = std::make_shared<std::vector<Message>>(std::move(record->conversation.messages));
  meta.model = session.settings.model;
  meta.provider = session.settings.name;
  meta.cwd = std::filesystem::path(session.recorded_cwd);
  Message user_message{Role::user, std::move(*content)};
  meta.derive_title(user_message);
  history->push_back(user_message);

  const bool write_failed =
      !best_effort(co_await session_tasks::record_turn_start(state->history_dir, meta, *uuid, user_message));

  const auto executor_here = co_await boost::asio::this_coro::executor;
  runtime::BlockingPool& pool = runtime::blocking_pool_of(executor_here);
  // Declared after the lease: on every way out the writer has finished (its
  // destructor waits) before the lease goes.
  session_tasks::TurnWriter writer(pool, state->history_dir, *uuid, write_failed);
  // A turn that ends without reaching its own closing save (the connection
  // ended and cancelled it) still queues one on its way out.
  ClosingSave closing{writer, record->conversation, history};
  auto sink = std::make_shared<TurnEventSink>(link, session_id, writer);
  tools::ToolContext tool_context{
      session.cancel,
      gate,
      state->work_dir,
      session.tools_cwd,
      link->make_client_fs(session_id),
      &pool,
  };
  context::PromptContext prompt_context{std::move(record->skills), std::move(record->identity)};
  auto turn = agent::run_agent_turn(sink, session.provider, executor, session.settings, history,
                                    std::move(tool_context), std::move(prompt_context));
  auto outcome = co_await std::move(turn);

  if (outcome && outcome->usage) meta.context_usage = outcome->usage;
  closing.queue();
  (void)co_await writer.written();

  auto release = [held = std::move(*lease)]() mutable { held.release(); };
  (void)co_await runtime::spawn_blocking(std::move(release));
  session.turn_guard.unlock();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::string(stop_reason_text(outcome->stop));
}

}  // namespace tarnwick::prompt_turn
