// Small builders of ACP session-update contents, shared by the turn's event
// sink, the history replay and the permission requests.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::prompt_turn {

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

}  // namespace tarnwick::prompt_turn
