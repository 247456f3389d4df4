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

// A plain text content block.
nlohmann::ordered_json text_chunk_content(std::string_view text);

// The tool call's argument text read as JSON; none when it is not JSON.
std::optional<nlohmann::ordered_json> raw_input_from_arguments(std::string_view arguments);

}  // namespace tarnwick::prompt_turn
