/*
 * Sorts a stored content block by its message's role first and its type second, so the same type
 * can give different items, or none, under another role. A block holds one alternative, so the
 * tests within a role exclude each other and their order does not matter.
 */
#include "session/replay.hpp"

namespace tarnwick::session {

std::optional<ReplayItem> replay_kind_for_block(Role role, const ContentBlock& block) {
  using Item = ReplayItem;
  const auto& value = block.value;
  switch (role) {
    case Role::user:
      if (const auto* text = std::get_if<ContentBlock::Text>(&value)) return Item{Item::UserText{text->text}};
      if (const auto* image = std::get_if<ContentBlock::Image>(&value)) {
        return Item{Item::UserImage{image->data, image->mime_type}};
      }
      return std::nullopt;
    case Role::assistant:
      // Empty thinking fails this test and the two after it, and so ends at nullopt.
      if (const auto* thinking = std::get_if<ContentBlock::Thinking>(&value); thinking && !thinking->thinking.empty()) {
        return Item{Item::AssistantThinking{thinking->thinking}};
      }
      if (const auto* text = std::get_if<ContentBlock::Text>(&value); text && !text->text.empty()) {
        return Item{Item::AssistantText{text->text}};
      }
      if (const auto* use = std::get_if<ContentBlock::ToolUse>(&value)) {
        return Item{Item::AssistantToolUse{use->id, use->name, use->arguments}};
      }
      return std::nullopt;
    case Role::tool:
      if (const auto* result = std::get_if<ContentBlock::ToolResult>(&value)) {
        return Item{Item::ToolOutput{result->tool_call_id, result->tool_name, result->content, result->is_error}};
      }
      return std::nullopt;
    case Role::system:
      return std::nullopt;
  }
  // Reached only when `role` holds none of the enumerators, as every case returns.
  return std::nullopt;
}

}  // namespace tarnwick::session
