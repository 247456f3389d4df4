// The event sink of a prompt turn for an ACP client: turns the events the
// client shows into "session/update" notifications of the prompting session,
// and appends every message the turn adds to the conversation's message file.
// It is the only place a turn's messages are written while the turn runs.
//
// Events and what becomes of them:
// - TextDelta: "agent_message_chunk" with a text content block.
// - ThinkingDelta: "agent_message_chunk" whose text block carries `_meta`
//   {"kind": "thinking"}; reasoning is told from answer text only by that.
// - ToolCallStarted: "tool_call" {toolCallId, title (the tool name), kind
//   (the ACP kind of the base executor's descriptor; "other" for a name it
//   does not know), status "pending", content [], locations [], rawInput
//   (the arguments read as JSON; absent when they are not JSON)}.
// - ToolCallFinished: "tool_call_update" {toolCallId, status "failed" or
//   "completed", rawOutput (the result text as a JSON string)}.
// - MessageAdded: queued on the turn's writer, which appends it to
//   "{id}.jsonl" on the blocking pool in order; nothing sent.
// - Every other event: nothing.
//
// Nothing here can fail the turn. A failed send is dropped (the client misses
// that update). A failed append stops the writer's appends (the message file
// never gets a message out of order); the driver's closing save then
// rewrites the whole conversation from memory (session_tasks/turn_writer.hpp).
//
// Not thread-safe: the turn loop calls `emit` from the turn's task, one event
// at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/turn_loop.hpp"
#include "prompt_turn/client_link.hpp"
#include "session_tasks/turn_writer.hpp"
#include "text/uuid.hpp"
#include "tools/tool_executor.hpp"

namespace tarnwick::prompt_turn {

class TurnEventSink final : public agent::AgentEventSink {
 public:
  // `writer` is the turn's and must outlive the sink.
  TurnEventSink(std::shared_ptr<ClientLink> link, const std::string& session_id, session_tasks::TurnWriter& writer,
                tools::ToolExecutorPtr base_tools);

  void emit(agent::AgentEvent event) override;
  void emit_delta(std::string& text, bool thinking) override;
  void flush() override;

 private:
  std::shared_ptr<ClientLink> link_;
  std::unique_ptr<SessionUpdates> updates_;  // the session's, opened once
  session_tasks::TurnWriter& writer_;
  tools::ToolExecutorPtr base_tools_;
};

// The "session/update" `update` object for an event the client is shown;
// none for the events that send nothing. `base_tools` gives tool kinds.
std::optional<nlohmann::ordered_json> session_update_for(const agent::AgentEvent& event,
                                                         const tools::ToolExecutor& base_tools);

}  // namespace tarnwick::prompt_turn
