#include "connection/session_history.hpp"

#include <utility>

#include "json/json.hpp"
#include "session/replay.hpp"

namespace tarnwick {
namespace {

using session::ReplayItem;

HistoryMessage user_message(const Message& message) {
  HistoryMessage item{.role = "user"};
  std::string text;
  for (const ContentBlock& block : message.content) {
    auto kind = session::replay_kind_for_block(Role::user, block);
    if (!kind) continue;
    if (auto* t = std::get_if<ReplayItem::UserText>(&kind->value)) text += t->text;
    if (auto* image = std::get_if<ReplayItem::UserImage>(&kind->value)) {
      item.images.push_back(ImagePayload{std::string(image->data), std::string(image->mime_type)});
    }
  }
  if (!text.empty()) item.content = std::move(text);
  return item;
}

void append_assistant_items(const Message& message, std::vector<HistoryMessage>& out) {
  for (const ContentBlock& block : message.content) {
    auto kind = session::replay_kind_for_block(Role::assistant, block);
    if (!kind) continue;
    HistoryMessage item{.role = "assistant"};
    if (auto* t = std::get_if<ReplayItem::AssistantThinking>(&kind->value)) {
      item.thinking = std::string(t->thinking);
    } else if (auto* t = std::get_if<ReplayItem::AssistantText>(&kind->value)) {
      item.content = std::string(t->text);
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

std::optional<HistoryMessage> tool_message(const Message& message) {
  for (const ContentBlock& block : message.content) {
    auto kind = session::replay_kind_for_block(Role::tool, block);
    if (!kind) continue;
    auto* result = std::get_if<ReplayItem::ToolOutput>(&kind->value);
    if (result == nullptr) continue;
    return HistoryMessage{
        .role = "tool",
        .content = std::string(result->content),
        .tool_call_id = std::string(result->tool_call_id),
        .tool_name = std::string(result->tool_name),
        .is_error = result->is_error,
    };
  }
  return std::nullopt;
}

}  // namespace

SessionHistory conversation_to_history(const Conversation& conversation) {
  SessionHistory history{.meta = meta_to_session_summary(conversation.meta)};
  for (const Message& message : conversation.messages) {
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
