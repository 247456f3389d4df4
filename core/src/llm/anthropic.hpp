// The Messages API client: one streaming POST to "{api_base}/messages",
// answered by server-sent events decoded by AnthropicStreamState
// (anthropic_stream.hpp).
//
// Thread safety: an AnthropicProvider is immutable; calls may run concurrently
// on one object. It holds no per-call state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "http/http_client.hpp"

namespace tarnwick::llm {

// The request body, compact, keys in the order "model", "max_tokens",
// "stream" (true), "system" (system_text, wire.hpp; left out when empty),
// "messages", "tools" (left out when there are none), "thinking" ({"type":
// "adaptive", "display": "summarized"}, only when `thinking_enabled`).
//
// Messages, in conversation order:
// - user: text and image blocks in block order (an empty text included); other
//   blocks dropped; a single empty text when nothing remains. Never merged.
// - assistant: non-empty texts, thinking that carries a signature, redacted
//   thinking, and tool uses with tool_input_object (wire.hpp) as "input";
//   nothing when no block remains.
// - tool: the first tool result only, as a tool_result content with
//   "is_error": true only for a failed result. It joins the previous message
//   when that is a user message (so consecutive results travel together),
//   else starts a new user message.
// - system: only in "system".
std::string anthropic_request_body(std::string_view model, std::uint32_t max_tokens,
                                   bool thinking_enabled, const ChatRequest& request);

// The settings of a Messages API client, named where it is built:
//   AnthropicProvider({.api_base = base, .api_key = key, .model = "m", .max_tokens = 1024,
//                      .thinking_enabled = true, .client = http})
struct AnthropicOptions {
  std::string api_base;  // requests go to "{api_base}/messages", trailing "/" dropped
  std::string api_key;   // sent as "x-api-key", also when empty
  std::string model;
  std::uint32_t max_tokens = 0;  // the API requires one; the factory supplies its default
  bool thinking_enabled = false;
  std::shared_ptr<http::HttpClient> client;  // shared by every call
};

// Kind "anthropic".
//
// chat_stream: posts the body with `post_json` and the headers "x-api-key"
// (also when the key is empty) and "anthropic-version: 2023-06-01", then
// feeds each payload to an AnthropicStreamState until message_stop, leaving
// the rest of the body unread. Failures: those of post_json (RequestError,
// HttpError, ContextOverflow), those of the SSE reader (RequestError,
// ParseError), ApiError for an error event and IncompleteResponse when the
// body ends before message_stop.
//
// The object must outlive each call made on it; `client` is shared.
class AnthropicProvider final : public LlmProvider {
 public:
  explicit AnthropicProvider(AnthropicOptions options);

  asio::awaitable<Result<LlmResponse>> chat_stream(ChatRequest request, EventSender events) override;

 private:
  std::string url_;  // api_base without trailing "/", then "/messages"
  std::string api_key_;
  std::string model_;
  std::uint32_t max_tokens_;
  bool thinking_enabled_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace tarnwick::llm
