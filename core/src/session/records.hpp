// The conversation records: what the user, the model and the tools said, the
// token usage of a call, and a session's header.
//
// Plain values: each record owns its texts and lists, copies deeply and may
// cross threads. Equality of messages compares every field exactly (texts
// byte for byte), which is what the store's prefix check relies on.
//
// JSON forms (declared below with json_schema, read and written by tw_json):
// - Keys in field order. An absent optional field is left out, never written as
//   null; `is_error` of a tool result only when true; `skills` and all four
//   `Usage` counts always.
// - A content block is an object whose "type" ("text", "thinking",
//   "redacted_thinking", "image", "tool_use", "tool_result") comes first when
//   written and may stand anywhere when read; `arguments` of a tool use is JSON
//   text carried as a JSON string.
// - UUIDs are written in lower-case hyphenated form and read in any of the
//   forms of text/uuid.hpp; times are RFC 3339, read with any offset and
//   written in UTC with "Z"; `cwd` is a path written as a string.
// - Readers are strict: a missing required key, a key given twice, a wrong
//   type or trailing characters fail with a message and its position. Unknown
//   keys are skipped. A record may also be given as an array of its field
//   values in order; the writers never produce that form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/core_error.hpp"
#include "json/failure.hpp"
#include "json/schema.hpp"
#include "text/date_time.hpp"
#include "text/uuid.hpp"

namespace tarnwick {

enum class Role : std::uint8_t { system, user, assistant, tool };

struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;  // the provider's signature of the reasoning
    bool operator==(const Thinking&) const = default;
  };
  struct RedactedThinking {
    std::string data;  // opaque; what the provider returned instead of reasoning
    bool operator==(const RedactedThinking&) const = default;
  };
  struct Image {
    std::string data;  // base64, never decoded here
    std::string mime_type;
    bool operator==(const Image&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text, kept and sent on as text
    std::optional<std::string> signature;
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string tool_name;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };

  // Alternative order is the variant index order.
  using Variant = std::variant<Text, Thinking, RedactedThinking, Image, ToolUse, ToolResult>;

  ContentBlock() = default;
  template <class Block>
    requires std::is_constructible_v<Variant, Block&&> && (!std::is_same_v<std::remove_cvref_t<Block>, ContentBlock>)
  ContentBlock(Block&& block) : value(std::forward<Block>(block)) {}  // NOLINT: implicit by design

  bool operator==(const ContentBlock&) const = default;

  Variant value;
};

struct Message {
  Role role = Role::user;
  std::vector<ContentBlock> content;

  bool operator==(const Message&) const = default;

  // The compact JSON line, without a line break.
  Result<std::string> to_json_line() const;
  // One line of a message file.
  static std::expected<Message, json::JsonFailure> from_json(std::string_view text);
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;

  bool operator==(const Usage&) const = default;
};

struct ConversationMeta {
  // The longest derived title, in Unicode scalar values.
  static constexpr std::size_t kTitleScalars = 80;

  Uuid id;
  UtcDateTime created_at;
  UtcDateTime updated_at;  // the session list is ordered by it
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> title;
  std::vector<std::string> skills;
  std::optional<std::filesystem::path> cwd;
  std::optional<Usage> context_usage;  // of the last model call

  bool operator==(const ConversationMeta&) const = default;

  // Sets the title from a user message when there is none yet: the message's
  // text blocks joined without a separator, cut to 80 Unicode scalar values,
  // not trimmed. Other roles, a title already set, or no text leave it as is.
  void derive_title(const Message& message);
};

// The content of a session's header file.
struct ConversationEnvelope {
  ConversationMeta meta;

  bool operator==(const ConversationEnvelope&) const = default;

  static std::expected<ConversationEnvelope, json::JsonFailure> from_json(std::string_view text);
  // The pretty-printed header file bytes (two-space indentation, no final line
  // break). Fails with "path contains invalid UTF-8 characters" when `cwd` is
  // not valid UTF-8.
  std::expected<std::string, json::JsonFailure> to_json() const;
};

// A loaded session; also the JSON form a remote agent server sends.
struct Conversation {
  ConversationMeta meta;
  std::vector<Message> messages;

  bool operator==(const Conversation&) const = default;
};

// ---- JSON declarations

namespace record_codecs {

std::expected<Uuid, std::string> parse_uuid(std::string_view text);
std::string format_uuid(const Uuid& id);
std::expected<UtcDateTime, std::string> parse_time(std::string_view text);
std::string format_time(const UtcDateTime& time);
std::expected<std::filesystem::path, std::string> parse_path(std::string_view text);
std::expected<std::string, std::string> format_path(const std::filesystem::path& path);

inline constexpr auto uuid = json::text_codec<Uuid>("a formatted UUID string", &parse_uuid, &format_uuid);
inline constexpr auto time = json::text_codec<UtcDateTime>("an RFC 3339 formatted date and time string", &parse_time,
                                                           &format_time);
inline constexpr auto path = json::text_codec<std::filesystem::path>("path string", &parse_path, &format_path);

}  // namespace record_codecs

constexpr auto json_schema(json::tag_t<Role>) {
  return json::enumeration<Role>(
      "Role", {{Role::system, "system"}, {Role::user, "user"}, {Role::assistant, "assistant"}, {Role::tool, "tool"}});
}

constexpr auto json_schema(json::tag_t<ContentBlock::Text>) {
  using B = ContentBlock::Text;
  return json::record<B>("Text", json::required("text", &B::text));
}

constexpr auto json_schema(json::tag_t<ContentBlock::Thinking>) {
  using B = ContentBlock::Thinking;
  return json::record<B>("Thinking", json::required("thinking", &B::thinking),
                         json::optional("signature", &B::signature));
}

constexpr auto json_schema(json::tag_t<ContentBlock::RedactedThinking>) {
  using B = ContentBlock::RedactedThinking;
  return json::record<B>("RedactedThinking", json::required("data", &B::data));
}

constexpr auto json_schema(json::tag_t<ContentBlock::Image>) {
  using B = ContentBlock::Image;
  return json::record<B>("Image", json::required("data", &B::data), json::required("mime_type", &B::mime_type));
}

constexpr auto json_schema(json::tag_t<ContentBlock::ToolUse>) {
  using B = ContentBlock::ToolUse;
  return json::record<B>("ToolUse", json::required("id", &B::id), json::required("name", &B::name),
                         json::required("arguments", &B::arguments), json::optional("signature", &B::signature));
}

constexpr auto json_schema(json::tag_t<ContentBlock::ToolResult>) {
  using B = ContentBlock::ToolResult;
  return json::record<B>("ToolResult", json::required("tool_call_id", &B::tool_call_id),
                         json::required("tool_name", &B::tool_name), json::required("content", &B::content),
                         json::defaulted("is_error", &B::is_error).write_when([](bool is_error) { return is_error; }));
}

constexpr auto json_schema(json::tag_t<ContentBlock>) {
  using B = ContentBlock;
  return json::tagged<B>("ContentBlock", "type", &B::value, json::alternative<B::Text>("text"),
                         json::alternative<B::Thinking>("thinking"),
                         json::alternative<B::RedactedThinking>("redacted_thinking"),
                         json::alternative<B::Image>("image"), json::alternative<B::ToolUse>("tool_use"),
                         json::alternative<B::ToolResult>("tool_result"));
}

constexpr auto json_schema(json::tag_t<Message>) {
  return json::record<Message>("Message", json::required("role", &Message::role),
                               json::required("content", &Message::content));
}

constexpr auto json_schema(json::tag_t<Usage>) {
  return json::record<Usage>("Usage", json::required("input_tokens", &Usage::input_tokens),
                             json::required("output_tokens", &Usage::output_tokens),
                             json::defaulted("cache_creation_tokens", &Usage::cache_creation_tokens),
                             json::defaulted("cache_read_tokens", &Usage::cache_read_tokens));
}

constexpr auto json_schema(json::tag_t<ConversationMeta>) {
  using M = ConversationMeta;
  return json::record<M>("ConversationMeta", json::required("id", &M::id).with(record_codecs::uuid),
                         json::required("created_at", &M::created_at).with(record_codecs::time),
                         json::required("updated_at", &M::updated_at).with(record_codecs::time),
                         json::optional("model", &M::model), json::optional("provider", &M::provider),
                         json::optional("title", &M::title), json::defaulted("skills", &M::skills),
                         json::optional("cwd", &M::cwd).with(record_codecs::path),
                         json::optional("context_usage", &M::context_usage));
}

constexpr auto json_schema(json::tag_t<ConversationEnvelope>) {
  return json::record<ConversationEnvelope>("ConversationEnvelope",
                                            json::required("meta", &ConversationEnvelope::meta));
}

constexpr auto json_schema(json::tag_t<Conversation>) {
  return json::record<Conversation>("Conversation", json::required("meta", &Conversation::meta),
                                    json::required("messages", &Conversation::messages));
}

}  // namespace tarnwick
