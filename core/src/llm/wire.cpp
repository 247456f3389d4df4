/*
 * Stateless conversions between stored conversation records and what the APIs send or expect, in
 * which blank or unparsable arguments become an empty object instead of an error.
 */
#include "llm/wire.hpp"

#include "json/json.hpp"
#include "text/unicode.hpp"
#include "text/uuid.hpp"

namespace tarnwick::llm {

std::string_view without_trailing_slashes(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return api_base;
}

std::string new_tool_call_id() { return "call_" + Uuid::new_v4().to_simple(); }

std::string arguments_or_empty_object(std::string arguments) {
  // The trimmed view serves the test only: " {} " is returned with its spaces.
  if (text::trim(arguments).empty()) return "{}";
  return arguments;
}

std::string system_text(std::span<const SharedMessage> messages) {
  std::string joined;
  for (const SharedMessage& shared : messages) {
    const Message& message = *shared;
    if (message.role != Role::system) continue;
    std::string text;
    for (const ContentBlock& block : message.content) {
      if (auto* t = std::get_if<ContentBlock::Text>(&block.value)) text += t->text;
    }
    // Skipped before the separator is added, so the texts "a", "" and "b" give "a\n\nb", with no
    // doubled gap.
    if (text.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  return joined;
}

nlohmann::ordered_json tool_input_object(std::string_view arguments) {
  auto value = json::read_value(arguments);
  if (value && value->is_object()) return std::move(*value);
  return nlohmann::ordered_json::object();
}

}  // namespace tarnwick::llm
