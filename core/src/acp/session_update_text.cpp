/*
 * Builds the JSON objects that show a turn's progress to the client. session_update_for picks the
 * form by the event's type: text and reasoning become chunks, tool calls a start and a finish
 * update that share the call's id. The values are ordered JSON, so the order in which keys are
 * added here is the order on the wire.
 */
#include "acp/session_update_text.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "json/json.hpp"

namespace tarnwick::acp {

nlohmann::ordered_json thinking_chunk_update(std::string_view text) {
  nlohmann::ordered_json block = text_chunk_content(text);
  // Has to follow "type" and "text": chunk_update_tail(true) writes `_meta` in that place, and the
  // streamed text must match this value byte for byte.
  block["_meta"] = nlohmann::ordered_json{{"kind", "thinking"}};
  return block;
}

nlohmann::ordered_json chunk_update(std::string_view text, bool thinking) {
  return nlohmann::ordered_json{{"sessionUpdate", "agent_message_chunk"},
                                {"content", thinking ? thinking_chunk_update(text) : text_chunk_content(text)}};
}

nlohmann::ordered_json text_chunk_content(std::string_view text) {
  return nlohmann::ordered_json{{"type", "text"}, {"text", std::string(text)}};
}

std::optional<nlohmann::ordered_json> raw_input_from_arguments(std::string_view arguments) {
  auto value = json::read_value(arguments);
  // The parse error is dropped; callers leave the rawInput field out instead.
  if (!value) return std::nullopt;
  return std::move(*value);
}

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
  // Added last and only when the arguments parse, so `{"path":"a"}` arrives as an object, while a
  // cut-off `{"path":` leaves no field at all.
  if (auto raw_input = raw_input_from_arguments(call.arguments)) update["rawInput"] = std::move(*raw_input);
  return update;
}

// The result text goes out as a string even when it holds JSON, unlike the arguments of the call.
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
          // Takes in all other event types. A new one added to the variant compiles and silently
          // sends nothing until it gets a branch above.
          return std::nullopt;
        }
      },
      event.value);
}

}  // namespace tarnwick::acp
