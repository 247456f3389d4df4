/*
 * Builds the JSON values for message chunks and reads tool arguments back into JSON. Key order
 * matters, as chunk_update must match the text form made from kChunkUpdateHead and
 * chunk_update_tail.
 */
#include "prompt_turn/acp_updates.hpp"

#include "json/json.hpp"

namespace tarnwick::prompt_turn {

nlohmann::ordered_json thinking_chunk_update(std::string_view text) {
  nlohmann::ordered_json block = text_chunk_content(text);
  // Added last: ordered_json keeps insertion order, so "_meta" follows "text" as in
  // chunk_update_tail.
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
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace tarnwick::prompt_turn
