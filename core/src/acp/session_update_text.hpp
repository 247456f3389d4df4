// The ACP "session/update" contents: what a prompt turn's events and the
// history replay become, and the permission requests' raw input. The one
// place that knows their wire form; a turn hands over typed events
// (prompt_turn::SessionUpdates) and the session-update sender (peer.hpp)
// writes them.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/turn_loop.hpp"
#include "tool_api/tool_executor.hpp"

namespace tarnwick::acp {

// A text content block carrying `text` with `_meta` {"kind": "thinking"}:
// reasoning goes out as "agent_message_chunk", told apart only by this.
nlohmann::ordered_json thinking_chunk_update(std::string_view text);

// The "agent_message_chunk" update of `text` as a value: a plain text block,
// or thinking_chunk_update's when `thinking`.
nlohmann::ordered_json chunk_update(std::string_view text, bool thinking);

// The "agent_message_chunk" update of one streamed delta as compact JSON
// text, the bytes json::write gives for its value: kChunkUpdateHead, the
// delta as a JSON string, then chunk_update_tail (reasoning when `thinking`).
// Written without building the value, as there is one per streamed delta.
inline constexpr std::string_view kChunkUpdateHead =
    R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)";
constexpr std::string_view chunk_update_tail(bool thinking) {
  return thinking ? R"(,"_meta":{"kind":"thinking"}}})" : "}}";
}

// A plain text content block.
nlohmann::ordered_json text_chunk_content(std::string_view text);

// The tool call's argument text read as JSON; none when it is not JSON.
std::optional<nlohmann::ordered_json> raw_input_from_arguments(std::string_view arguments);

// The `update` object of the event a client is shown; none for the events
// that send nothing. `base_tools` gives tool kinds.
// - TextDelta, ThinkingDelta: chunk_update.
// - ToolCallStarted: "tool_call" {toolCallId, title (the tool name), kind
//   (the ACP kind of the base executor's descriptor; "other" for a name it
//   does not know), status "pending", content [], locations [], rawInput
//   (the arguments read as JSON; absent when they are not JSON)}.
// - ToolCallFinished: "tool_call_update" {toolCallId, status "failed" or
//   "completed", rawOutput (the result text as a JSON string)}.
std::optional<nlohmann::ordered_json> session_update_for(const agent::AgentEvent& event,
                                                         const tools::ToolExecutor& base_tools);

}  // namespace tarnwick::acp
