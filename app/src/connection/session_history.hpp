// The records the page shows a stored session and the agent's listings with,
// and the rules that build them from stored conversations.
//
// Both connection kinds hand the commands these finished records: the
// embedded one converts what it reads from its own store, the remote one what
// its server sends over REST in the same stored format. Their JSON forms are
// declared here once; every key is always written, an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/session_summary.hpp"
#include "json/schema.hpp"
#include "session/records.hpp"

namespace tarnwick {

// An image as the page sends and shows it: base64 bytes and a media type.
struct ImagePayload {
  std::string data;
  std::string mime_type;

  bool operator==(const ImagePayload&) const = default;
};

struct HistoryToolCall {
  std::string id;
  std::string name;
  // The call's arguments; absent when the stored text is not JSON.
  std::optional<nlohmann::ordered_json> input;

  bool operator==(const HistoryToolCall&) const = default;
};

// One shown item: a user message, one reasoning, text or tool-use block of an
// assistant message, or a tool result.
struct HistoryMessage {
  std::string role;  // "user", "assistant" or "tool"
  std::optional<std::string> content;
  std::optional<std::string> thinking;
  std::vector<HistoryToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  bool is_error = false;
  std::vector<ImagePayload> images;

  bool operator==(const HistoryMessage&) const = default;
};

struct SessionHistory {
  SessionSummary meta;
  std::vector<HistoryMessage> messages;

  bool operator==(const SessionHistory&) const = default;
};

// One MCP server as the agent reports it (without its command and URL).
struct McpServerStatus {
  std::string name;
  std::string transport;
  bool connected = false;
  std::uint64_t tool_count = 0;
  std::optional<std::string> error;

  bool operator==(const McpServerStatus&) const = default;
};

// One tool the agent can call, from its definition.
struct ToolSummary {
  std::string name;
  std::string description;

  bool operator==(const ToolSummary&) const = default;
};

// System messages give nothing; a user message gives exactly one item (its
// texts joined, its images); an assistant message one item per non-empty
// text or thinking block and per tool use, never merged; a tool message one
// item from its first tool result. Cannot fail. The texts are moved out of
// `conversation` (callers hand over a loaded conversation they drop).
SessionHistory conversation_to_history(Conversation conversation);

constexpr auto json_schema(json::tag_t<SessionSummary>) {
  using S = SessionSummary;
  return json::record<S>("SessionSummary", json::required("id", &S::id), json::required("title", &S::title),
                         json::required("created_at", &S::created_at), json::required("updated_at", &S::updated_at),
                         json::required("model", &S::model), json::required("provider", &S::provider),
                         json::required("skills", &S::skills), json::required("context_tokens", &S::context_tokens));
}

constexpr auto json_schema(json::tag_t<ImagePayload>) {
  return json::record<ImagePayload>("ImagePayload", json::required("data", &ImagePayload::data),
                                    json::required("mime_type", &ImagePayload::mime_type));
}

constexpr auto json_schema(json::tag_t<HistoryToolCall>) {
  using C = HistoryToolCall;
  return json::record<C>("HistoryToolCall", json::required("id", &C::id), json::required("name", &C::name),
                         json::required("input", &C::input));
}

constexpr auto json_schema(json::tag_t<HistoryMessage>) {
  using M = HistoryMessage;
  return json::record<M>("HistoryMessage", json::required("role", &M::role), json::required("content", &M::content),
                         json::required("thinking", &M::thinking), json::required("tool_calls", &M::tool_calls),
                         json::required("tool_call_id", &M::tool_call_id),
                         json::required("tool_name", &M::tool_name), json::required("is_error", &M::is_error),
                         json::required("images", &M::images));
}

constexpr auto json_schema(json::tag_t<SessionHistory>) {
  return json::record<SessionHistory>("SessionHistory", json::required("meta", &SessionHistory::meta),
                                      json::required("messages", &SessionHistory::messages));
}

constexpr auto json_schema(json::tag_t<McpServerStatus>) {
  using S = McpServerStatus;
  return json::record<S>("McpServerStatus", json::required("name", &S::name),
                         json::required("transport", &S::transport), json::required("connected", &S::connected),
                         json::required("tool_count", &S::tool_count), json::required("error", &S::error));
}

constexpr auto json_schema(json::tag_t<ToolSummary>) {
  return json::record<ToolSummary>("ToolSummary", json::required("name", &ToolSummary::name),
                                   json::required("description", &ToolSummary::description));
}

}  // namespace tarnwick
