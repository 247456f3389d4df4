// The event sink of a prompt turn for an ACP client: hands the events the
// client is shown to the session's updates (client_link.hpp), which turn
// them into "session/update" notifications of the prompting session, and
// has the turn's writer append every message the turn adds to the
// conversation's message file. It is the only place a turn's messages are
// written while the turn runs.
//
// Events and what becomes of them:
// - TextDelta, ThinkingDelta (emit_delta): SessionUpdates::send_message_chunk.
// - MessageAdded: queued on the turn's writer, which appends it to
//   "{id}.jsonl" on the blocking pool in order; nothing sent.
// - Every other event: SessionUpdates::send_event (the ACP server shows tool
//   calls and their results, and nothing of the rest).
//
// Nothing here can fail the turn. A failed send is dropped (the client misses
// that update). A failed append stops the writer's appends (the message file
// never gets a message out of order); the driver's closing save then
// rewrites the whole conversation from memory (session_tasks/turn_writer.hpp).
//
// Not thread-safe: the turn loop calls `emit` from the turn's task, one event
// at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/turn_loop.hpp"
#include "prompt_turn/client_link.hpp"
#include "session_tasks/turn_writer.hpp"

namespace tarnwick::prompt_turn {

class TurnEventSink final : public agent::AgentEventSink {
 public:
  // `writer` is the turn's and must outlive the sink.
  TurnEventSink(std::shared_ptr<ClientLink> link, const std::string& session_id, session_tasks::TurnWriter& writer);

  void emit(agent::AgentEvent event) override;
  void emit_delta(std::string& text, bool thinking) override;
  void flush() override;

 private:
  std::shared_ptr<ClientLink> link_;
  std::unique_ptr<SessionUpdates> updates_;  // the session's, opened once
  session_tasks::TurnWriter& writer_;
};

}  // namespace tarnwick::prompt_turn
