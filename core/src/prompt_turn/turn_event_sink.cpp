#include "prompt_turn/turn_event_sink.hpp"

#include <utility>
#include <variant>

namespace tarnwick::prompt_turn {

TurnEventSink::TurnEventSink(std::shared_ptr<ClientLink> link, const std::string& session_id,
                             session_tasks::TurnWriter& writer)
    : link_(std::move(link)), updates_(link_->session_updates(session_id)), writer_(writer) {}

void TurnEventSink::emit(agent::AgentEvent event) {
  if (auto* added = std::get_if<agent::AgentEvent::MessageAdded>(&event.value)) {
    writer_.append(std::move(added->message));
    return;
  }
  // A closed connection only means the client misses this update. (The
  // turn's deltas come through emit_delta.)
  (void)updates_->send_event(event);
}

void TurnEventSink::emit_delta(std::string& text, bool thinking) { (void)updates_->send_message_chunk(text, thinking); }

void TurnEventSink::flush() { updates_->flush(); }

}  // namespace tarnwick::prompt_turn
