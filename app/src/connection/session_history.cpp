/*
 * Flattens a loaded conversation into the items a page shows, in stored order. Control runs from
 * conversation_to_history to one helper per role, and each helper asks the session replay rules
 * what a block counts as before using it. Blocks are emptied as they are visited, so a
 * conversation can serve one pass only.
 */
#include "connection/session_history.hpp"

#include <utility>

#include "json/json.hpp"
#include "session/replay.hpp"

namespace tarnwick {
namespace {

using session::ReplayItem;

// The conversation is ours to take apart: an item's texts are moved out of
// the block the replay rules picked (a history holds megabytes of images and
// tool output, not to be copied on their way to the page).

HistoryMessage user_message(Message& message) {
  HistoryMessage item{.role = "user"};
  std::string text;
  for (ContentBlock& block : message.content) {
    auto kind = session::replay_kind_for_block(Role::user, block);
    if (!kind) continue;
    // Texts are joined without a separator, so blocks "ab" and "cd" give "abcd"; their position
    // relative to the images is not kept.
    if (auto* t = std::get_if<ReplayItem::UserText>(&kind->value)) text += t->text;
    if (std::holds_alternative<ReplayItem::UserImage>(kind->value)) {
      // std::get throws on a block of another type, so this relies on the replay rules giving
      // UserImage for image blocks only.
      auto& image = std::get<ContentBlock::Image>(block.value);
      item.images.push_back(ImagePayload{std::move(image.data), std::move(image.mime_type)});
    }
  }
  // Without text, content stays absent rather than empty, and the item is returned even if no
  // block was shown.
  if (!text.empty()) item.content = std::move(text);
  return item;
}

void append_assistant_items(Message& message, std::vector<HistoryMessage>& out) {
  for (ContentBlock& block : message.content) {
    auto kind = session::replay_kind_for_block(Role::assistant, block);
    if (!kind) continue;
    // Each block gets a fresh item: one thinking block, one text and two tool uses append four.
    HistoryMessage item{.role = "assistant"};
    if (std::holds_alternative<ReplayItem::AssistantThinking>(kind->value)) {
      item.thinking = std::move(std::get<ContentBlock::Thinking>(block.value).thinking);
    } else if (std::holds_alternative<ReplayItem::AssistantText>(kind->value)) {
      item.content = std::move(std::get<ContentBlock::Text>(block.value).text);
    } else if (auto* call = std::get_if<ReplayItem::AssistantToolUse>(&kind->value)) {
      HistoryToolCall entry{.id = std::string(call->id), .name = std::string(call->name)};
      // Arguments that are not JSON are not shown; the JSON null shows as none.
      if (auto input = json::read_value(call->arguments); input && !input->is_null()) entry.input = std::move(*input);
      item.tool_calls.push_back(std::move(entry));
    } else {
      continue;
    }
    out.push_back(std::move(item));
  }
}

std::optional<HistoryMessage> tool_message(Message& message) {
  for (ContentBlock& block : message.content) {
    auto kind = session::replay_kind_for_block(Role::tool, block);
    if (!kind || !std::holds_alternative<ReplayItem::ToolOutput>(kind->value)) continue;
    auto& result = std::get<ContentBlock::ToolResult>(block.value);
    // Returning inside the loop is what limits a message to its first tool output.
    return HistoryMessage{
        .role = "tool",
        .content = std::move(result.content),
        .tool_call_id = std::move(result.tool_call_id),
        .tool_name = std::move(result.tool_name),
        .is_error = result.is_error,
    };
  }
  return std::nullopt;
}

}  // namespace

SessionHistory conversation_to_history(Conversation conversation) {
  SessionHistory history{.meta = meta_to_session_summary(conversation.meta)};
  // Only a starting size, since an assistant message can add several items or none.
  history.messages.reserve(conversation.messages.size());
  for (Message& message : conversation.messages) {
    switch (message.role) {
      case Role::system:
        break;
      case Role::user:
        history.messages.push_back(user_message(message));
        break;
      case Role::assistant:
        append_assistant_items(message, history.messages);
        break;
      case Role::tool:
        if (auto item = tool_message(message)) history.messages.push_back(std::move(*item));
        break;
    }
  }
  return history;
}

}  // namespace tarnwick
