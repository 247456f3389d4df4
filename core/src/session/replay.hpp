// What one stored content block means when a conversation is replayed to a
// client or shown in the history view. The agent server's session loading and
// the backend's history view both classify blocks here, so both show the same
// items.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "session/records.hpp"

namespace tarnwick::session {

// Views into the block it was made from: the block must outlive the item.
struct ReplayItem {
  struct UserText {
    std::string_view text;
  };
  struct UserImage {
    std::string_view data;
    std::string_view mime_type;
  };
  struct AssistantThinking {
    std::string_view thinking;
  };
  struct AssistantText {
    std::string_view text;
  };
  struct AssistantToolUse {
    std::string_view id;
    std::string_view name;
    std::string_view arguments;
  };
  struct ToolOutput {
    std::string_view tool_call_id;
    std::string_view tool_name;
    std::string_view content;
    bool is_error = false;
  };

  std::variant<UserText, UserImage, AssistantThinking, AssistantText, AssistantToolUse, ToolOutput> value;
};

// The item of one block of a message with `role`, or none for blocks that are
// not replayed: anything in a system message, a user's non-text non-image
// block, an assistant's empty text or thinking, redacted thinking, images or
// results, and anything but a tool result in a tool message. A user's empty
// text is still an item.
std::optional<ReplayItem> replay_kind_for_block(Role role, const ContentBlock& block);

}  // namespace tarnwick::session
