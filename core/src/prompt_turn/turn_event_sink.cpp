#include "prompt_turn/turn_event_sink.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "prompt_turn/acp_updates.hpp"

namespace tarnwick::prompt_turn {

namespace {

using Event = agent::AgentEvent;
using Json = nlohmann::ordered_json;

Json tool_call(const Event::ToolCallStarted& call, const tools::ToolExecutor& base_tools) {
  Json update{{"sessionUpdate", "tool_call"},
              {"toolCallId", call.id},
              {"title", call.name},
              {"kind", std::string(tools::tool_kind_name(base_tools.descriptor(call.name).kind))},
              {"status", "pending"},
              {"content", Json::array()},
              {"locations", Json::array()}};
  if (auto raw_input = raw_input_from_arguments(call.arguments)) update["rawInput"] = std::move(*raw_input);
  return update;
}

Json tool_call_update(const Event::ToolCallFinished& result) {
  return Json{{"sessionUpdate", "tool_call_update"},
              {"toolCallId", result.id},
              {"status", result.is_error ? "failed" : "completed"},
              {"rawOutput", result.content}};
}

}  // namespace

std::optional<Json> session_update_for(const Event& event, const tools::ToolExecutor& base_tools) {
  return std::visit(
      [&](const auto& value) -> std::optional<Json> {
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Event::TextDelta>) {
          return chunk_update(value.text, false);
        } else if constexpr (std::is_same_v<T, Event::ThinkingDelta>) {
          return chunk_update(value.text, true);
        } else if constexpr (std::is_same_v<T, Event::ToolCallStarted>) {
          return tool_call(value, base_tools);
        } else if constexpr (std::is_same_v<T, Event::ToolCallFinished>) {
          return tool_call_update(value);
        } else {
          return std::nullopt;
        }
      },
      event.value);
}

TurnEventSink::TurnEventSink(std::shared_ptr<ClientLink> link, const std::string& session_id,
                             session_tasks::TurnWriter& writer, tools::ToolExecutorPtr base_tools)
    : link_(std::move(link)),
      updates_(link_->session_updates(session_id)),
      writer_(writer),
      base_tools_(std::move(base_tools)) {}

void TurnEventSink::emit(Event event) {
  if (auto* added = std::get_if<Event::MessageAdded>(&event.value)) {
    writer_.append(std::move(added->message));
    return;
  }
  // A closed connection only means the client misses this update. (The
  // turn's deltas come through emit_delta.)
  if (auto update = session_update_for(event, *base_tools_)) (void)updates_->send(std::move(*update));
}

void TurnEventSink::emit_delta(std::string& text, bool thinking) { (void)updates_->send_message_chunk(text, thinking); }

void TurnEventSink::flush() { updates_->flush(); }

}  // namespace tarnwick::prompt_turn
