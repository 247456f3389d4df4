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
// - MessageAdded: appended to "{id}.jsonl" (append_message); nothing sent.
// - Every other event: nothing.
//
// Nothing here can fail the turn. A failed send is dropped (the client misses
// that update). A failed append sets the write-failed flag, after which the
// sink appends nothing more, so the message file never gets a message out of
// order; the driver then rewrites the whole conversation from memory.
//
// Not thread-safe: the turn loop calls `emit` from the turn's task, one event
// at a time. The flag is shared with the driver in that same task.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/turn_loop.hpp"
#include "prompt_turn/client_link.hpp"
#include "text/uuid.hpp"
#include "tools/tool_executor.hpp"

namespace tarnwick::prompt_turn {

class TurnEventSink final : public agent::AgentEventSink {
 public:
  // `write_failed` is the driver's flag and must outlive the sink; it may
  // already be set (recording the turn start failed).
  TurnEventSink(std::shared_ptr<ClientLink> link, const std::string& session_id, Uuid session_uuid,
                std::filesystem::path history_dir, tools::ToolExecutorPtr base_tools, bool& write_failed);

  void emit(agent::AgentEvent event) override;
  void emit_delta(std::string& text, bool thinking) override;
  void flush() override;

 private:
  std::shared_ptr<ClientLink> link_;
  std::unique_ptr<SessionUpdates> updates_;  // the session's, opened once
  Uuid session_uuid_;
  std::filesystem::path history_dir_;
  tools::ToolExecutorPtr base_tools_;
  bool& write_failed_;
};

// The "session/update" `update` object for an event the client is shown;
// none for the events that send nothing. `base_tools` gives tool kinds.
std::optional<nlohmann::ordered_json> session_update_for(const agent::AgentEvent& event,
                                                         const tools::ToolExecutor& base_tools);

}  // namespace tarnwick::prompt_turn
