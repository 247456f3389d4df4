// The chat-completions client: one POST to "{api_base}/chat/completions"
// answered by a server-sent-event stream of JSON chunks.
//
// The conversation goes out as chat-completions messages, one per Message at
// most (see openai.cpp for the rule per role); answer and reasoning text come
// back as events while the reply streams; tool calls are assembled from their
// fragments and returned only in the response.
//
// Thread safety: an OpenAiProvider is immutable; calls may run concurrently
// on one object. It holds no per-call state.
#pragma once

#include <cstddef>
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

// The request body of one call, in the two forms a call may send.
struct OpenAiRequestBody {
  // Every key but "stream_options", ending in "stream": true, without the
  // closing brace.
  std::string head;

  // The first request: asks for token usage in the last chunk.
  std::string with_stream_options() const {
    return head + R"(,"stream_options":{"include_usage":true}})";
  }
  // The resend for servers that refuse "stream_options".
  std::string without_stream_options() const { return head + "}"; }
};

// Keys in this order: "model", "messages", "tools" (only with at least one
// tool), the output limit (when `max_tokens` is set: "max_tokens" for
// compatible servers, "max_completion_tokens" otherwise), "stream".
OpenAiRequestBody openai_request_body(std::string_view model, const ChatRequest& request,
                                      std::optional<std::uint32_t> max_tokens, bool compatible);

// The accumulators of one streamed reply, fed one SSE payload at a time.
class OpenAiStreamState {
 public:
  // A fragment naming a tool-call index at or above this is skipped: the index
  // sizes the list of calls, and no reply carries a thousand parallel calls.
  static constexpr std::uint64_t kMaxToolCallIndex = 1024;

  // Handles one payload: "[DONE]" marks the reply complete and returns false
  // (read no further); a payload that is not a readable chunk is skipped; a
  // chunk updates the usage, the stop reason (the latest wins), and appends
  // its reasoning and then its text, each also sent on `events` (a failed
  // send is ignored), and its tool-call fragments. Returns true to go on.
  bool on_payload(std::string_view payload, const EventSender& events);

  // The response once the stream is over: IncompleteResponse "OpenAI stream
  // ended before a finish_reason or [DONE]" when neither arrived. Content in
  // this order: the reasoning as a thinking block, the text, then one tool use
  // per assembled call with a name, in index order (an id "call_" and 32 hex
  // digits when the server sent none, arguments "{}" when blank).
  Result<LlmResponse> finish() &&;

 private:
  struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::optional<Usage> usage_;
  std::string text_;
  std::string reasoning_;
  std::vector<PartialToolCall> tool_calls_;
  std::optional<StopReason> stop_reason_;
  bool done_ = false;
};

// The settings of a chat-completions client, named where it is built:
//   OpenAiProvider({.api_base = base, .api_key = key, .model = "m", .client = http})
struct OpenAiOptions {
  std::string api_base;  // requests go to "{api_base}/chat/completions", trailing "/" dropped
  std::string api_key;   // sent as a bearer token, also when empty
  std::string model;
  std::optional<std::uint32_t> max_tokens;   // none: no output limit is sent
  std::shared_ptr<http::HttpClient> client;  // shared by every call
};

// Kind "openai", and the engine of kind "openai_compatible".
//
// chat_stream: sends the request with `post_json` and the header
// "Authorization: Bearer {api_key}" (also when the key is empty). A 400 whose
// body names "stream_options" (any case) is answered by one resend without
// that key, whose outcome stands. Failures: those of post_json (RequestError,
// HttpError, ContextOverflow), those of the SSE reader (RequestError,
// ParseError), and IncompleteResponse as OpenAiStreamState::finish says.
//
// The object must outlive each call made on it; `client` is shared.
class OpenAiProvider final : public LlmProvider {
 public:
  // Which servers' rules the requests follow (openai_request_body).
  enum class Dialect : std::uint8_t { OpenAi, Compatible };

  explicit OpenAiProvider(OpenAiOptions options, Dialect dialect = Dialect::OpenAi);

  asio::awaitable<Result<LlmResponse>> chat_stream(ChatRequest request, EventSender events) override;

 private:
  std::string url_;  // api_base without trailing "/", then "/chat/completions"
  std::string api_key_;
  std::string model_;
  std::optional<std::uint32_t> max_tokens_;
  std::shared_ptr<http::HttpClient> client_;
  bool compatible_;
};

}  // namespace tarnwick::llm
