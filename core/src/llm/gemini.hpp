// The Gemini client: one POST to
// "{api_base}/models/{model}:streamGenerateContent?alt=sse", answered by
// server-sent events whose payloads are GenerateContentResponse chunks.
//
// Thread safety: a GeminiProvider is immutable; calls may run concurrently on
// one object. It holds no per-call state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "http/http_client.hpp"

namespace tarnwick::llm {

// The request body, compact, keys in the order "contents", "tools" (left out
// when there are none), "generationConfig" ({"maxOutputTokens": n}, only when
// `max_tokens` is set), "systemInstruction" (a "user" content with one text
// part: the system messages' texts, each message's text blocks joined without
// separator, empty ones dropped, the rest joined by a blank line; left out
// when nothing remains).
//
// Contents, in conversation order:
// - user: a "user" content of text parts (an empty text included) and
//   inlineData parts, in block order; other blocks dropped; a single empty text
//   part when nothing remains. Never merged.
// - assistant: a "model" content of non-empty text parts and functionCall
//   parts (the block's id, also when empty; "args" the stored arguments when
//   they hold a JSON object, {} otherwise; the block's signature as the part's
//   thoughtSignature). When no call of the message is signed, the first call
//   carries "skip_thought_signature_validator" instead, which the API accepts
//   for calls it did not sign. Nothing when no part remains.
// - tool: the first tool result only, as a functionResponse part {"id",
//   "name": its tool_name, "response": {"result": content}}; a failed result
//   looks like any other. It joins the previous content when that has the role
//   "user" (so consecutive results travel together), else starts one.
// - system: only in "systemInstruction".
// Tool declarations carry the parameters schema without its "$schema" key,
// which the API rejects.
std::string gemini_request_body(const ChatRequest& request, std::optional<std::uint32_t> max_tokens);

// The accumulators of one streamed reply, fed one payload at a time.
class GeminiStreamState {
 public:
  // Handles one payload. One that is not a readable chunk (empty, "[DONE]",
  // malformed, without "candidates", an error object...) is skipped whole. A
  // chunk's usageMetadata replaces the usage (input = prompt - cached, never
  // below 0; cache read = cached). Then only the first candidate counts, and
  // only when it has content: its finishReason replaces the stop reason
  // (STOP: EndTurn; MAX_TOKENS: MaxTokens; SAFETY, RECITATION, BLOCKLIST,
  // PROHIBITED_CONTENT, SPII, IMAGE_SAFETY: Refusal; any other: Other,
  // lower-cased), and its parts in order append their non-empty text (sent on
  // `events` at once; a failed send is ignored) and their function calls (an
  // id "call_" and 32 hex digits when the chunk has none; the args as compact
  // JSON; the part's thoughtSignature as the signature). Thought parts count
  // as answer text.
  void apply(std::string_view payload, const EventSender& events);

  // The response once the body has ended: IncompleteResponse "Gemini stream
  // ended before a finishReason" when no finishReason was taken. Otherwise the
  // text (when not empty) followed by the calls in arrival order, the usage
  // when any chunk carried one, and the stop reason as reported (calls do not
  // turn STOP into ToolUse).
  Result<LlmResponse> finish() &&;

 private:
  std::optional<Usage> usage_;
  std::string text_;
  std::vector<ContentBlock::ToolUse> tool_calls_;
  std::optional<StopReason> stop_reason_;
};

// The settings of a Gemini client, named where it is built:
//   GeminiProvider({.api_base = base, .api_key = key, .model = "m", .client = http})
struct GeminiOptions {
  std::string api_base;  // trailing "/" dropped
  std::string api_key;   // sent as "x-goog-api-key", also when empty
  std::string model;     // placed in the path: "{api_base}/models/{model}:streamGenerateContent"
  std::optional<std::uint32_t> max_tokens;   // none: no output limit is sent
  std::shared_ptr<http::HttpClient> client;  // shared by every call
};

// Kind "gemini".
//
// chat_stream: posts the body with `post_json` and the header
// "x-goog-api-key" (also when the key is empty), then feeds every payload to
// a GeminiStreamState until the body ends; a finishReason does not stop the
// reading. Failures: those of post_json (RequestError, HttpError,
// ContextOverflow), those of the SSE reader (RequestError, ParseError), and
// IncompleteResponse as GeminiStreamState::finish says.
//
// The object must outlive each call made on it; `client` is shared.
class GeminiProvider final : public LlmProvider {
 public:
  explicit GeminiProvider(GeminiOptions options);

  asio::awaitable<Result<LlmResponse>> chat_stream(ChatRequest request, EventSender events) override;

 private:
  std::string url_;  // api_base without trailing "/", the model's method and "?alt=sse"
  std::string api_key_;
  std::optional<std::uint32_t> max_tokens_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace tarnwick::llm
