/*
 * Translates a conversation into a chat-completions request and folds the streamed chunks of the
 * reply into one LlmResponse. The request side writes JSON directly through a json::Writer,
 * message by message, leaving out what the format has no place for. The reply side reads each
 * payload into the chunk structs below; OpenAiStreamState::on_payload accumulates them and
 * forwards text and reasoning as events, and finish() builds the response from what has gathered.
 * chat_stream ties both together and keeps the stream state local to the call. finish() moves the
 * accumulators out, so it comes last and once.
 */
#include "llm/openai.hpp"

#include <fmt/format.h>

#include "llm/http.hpp"
#include "http/sse.hpp"
#include "llm/wire.hpp"
#include "json/json.hpp"
#include "text/unicode.hpp"

namespace tarnwick::llm {
namespace {

// ---- The stream's chunks, as far as this client reads them. Unknown keys
// ("id", "object", "role", "refusal", a choice's "index"...) are skipped; a
// key given twice makes the whole chunk unreadable.

struct OpenAiStreamFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// One fragment of a tool call. The index is the key that ties fragments to their call, which is
// why the schema requires it while the id and function may be missing.
struct OpenAiStreamToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<OpenAiStreamFunctionDelta> function;
};

struct OpenAiStreamDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiStreamToolCallDelta>> tool_calls;
};

struct OpenAiStreamChoice {
  OpenAiStreamDelta delta;
  std::optional<std::string> finish_reason;
};

// The cached tokens are a part of prompt_tokens, not an addition to them; usage_of separates the
// two.
struct OpenAiPromptTokensDetails {
  std::uint64_t cached_tokens = 0;
};

struct OpenAiUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;
};

struct OpenAiStreamChunk {
  std::vector<OpenAiStreamChoice> choices;  // missing: none; null is not a list
  std::optional<OpenAiUsage> usage;
};

// The json_schema overloads, one per struct, tell json::read which key fills which member.
// `optional` goes with std::optional members, `defaulted` with members whose initial value stands
// when the key is missing. A new member needs an entry here as well, or its key is skipped as
// unknown.
constexpr auto json_schema(json::tag_t<OpenAiStreamFunctionDelta>) {
  using R = OpenAiStreamFunctionDelta;
  return json::record<R>("OpenAiStreamFunctionDelta", json::optional("name", &R::name),
                         json::optional("arguments", &R::arguments));
}

constexpr auto json_schema(json::tag_t<OpenAiStreamToolCallDelta>) {
  using R = OpenAiStreamToolCallDelta;
  return json::record<R>("OpenAiStreamToolCallDelta", json::required("index", &R::index),
                         json::optional("id", &R::id), json::optional("function", &R::function));
}

constexpr auto json_schema(json::tag_t<OpenAiStreamDelta>) {
  using R = OpenAiStreamDelta;
  return json::record<R>("OpenAiStreamDelta", json::optional("content", &R::content),
                         json::optional("reasoning_content", &R::reasoning_content),
                         json::optional("tool_calls", &R::tool_calls));
}

constexpr auto json_schema(json::tag_t<OpenAiStreamChoice>) {
  using R = OpenAiStreamChoice;
  return json::record<R>("OpenAiStreamChoice", json::defaulted("delta", &R::delta),
                         json::optional("finish_reason", &R::finish_reason));
}

constexpr auto json_schema(json::tag_t<OpenAiPromptTokensDetails>) {
  using R = OpenAiPromptTokensDetails;
  return json::record<R>("OpenAiPromptTokensDetails",
                         json::defaulted("cached_tokens", &R::cached_tokens));
}

constexpr auto json_schema(json::tag_t<OpenAiUsage>) {
  using R = OpenAiUsage;
  return json::record<R>("OpenAiUsage", json::defaulted("prompt_tokens", &R::prompt_tokens),
                         json::defaulted("completion_tokens", &R::completion_tokens),
                         json::optional("prompt_tokens_details", &R::prompt_tokens_details));
}

constexpr auto json_schema(json::tag_t<OpenAiStreamChunk>) {
  using R = OpenAiStreamChunk;
  return json::record<R>("OpenAiStreamChunk", json::defaulted("choices", &R::choices),
                         json::optional("usage", &R::usage));
}

// ---- Request

std::string joined_text(const Message& message) {
  // Joins the text blocks without a separator and passes over all other kinds: "a", an image, "b"
  // give "ab". Callers take an empty result to mean that the message has no text. Thinking blocks
  // are passed over too, so earlier reasoning is not sent back to the server.
  std::string text;
  for (const ContentBlock& block : message.content) {
    if (auto* t = std::get_if<ContentBlock::Text>(&block.value)) text += t->text;
  }
  return text;
}

// Expects an object to be open in `w`, since it writes the "content" key itself. Without an image
// the content is one plain string, empty if there is no text, so a user message is still sent.
// With an image it becomes an array of parts, which keeps the order of texts and images. The form
// must be known before the first byte is written, hence the separate pass over the blocks.
void write_user_content(json::Writer& w, const Message& message) {
  bool has_image = false;
  for (const ContentBlock& block : message.content) {
    has_image = has_image || std::holds_alternative<ContentBlock::Image>(block.value);
  }
  w.key("content");
  if (!has_image) {
    w.string(joined_text(message));
    return;
  }
  w.begin_array();
  for (const ContentBlock& block : message.content) {
    if (auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
      w.begin_object();
      w.key("type");
      w.string("text");
      w.key("text");
      w.string(text->text);
      w.end_object();
    } else if (auto* image = std::get_if<ContentBlock::Image>(&block.value)) {
      w.begin_object();
      w.key("type");
      w.string("image_url");
      w.key("image_url");
      w.begin_object();
      w.key("url");
      // The image travels inside the request as a data URL: type `image/png` and data `AAAA`
      // become `data:image/png;base64,AAAA`. The data is inserted unchanged, so it must already be
      // base64.
      w.string(fmt::format("data:{};base64,{}", image->mime_type, image->data));
      w.end_object();
      w.end_object();
    }
  }
  w.end_array();
}

// Writes the chat-completions form of `message`, or nothing when its role
// sends nothing for this content.
void write_message(json::Writer& w, const Message& message) {
  switch (message.role) {
    case Role::system: {
      std::string text = joined_text(message);
      if (text.empty()) return;
      w.begin_object();
      w.key("role");
      w.string("system");
      w.key("content");
      w.string(text);
      w.end_object();
      return;
    }
    case Role::user:
      w.begin_object();
      w.key("role");
      w.string("user");
      write_user_content(w, message);
      w.end_object();
      return;
    case Role::assistant: {
      std::string text = joined_text(message);
      bool has_calls = false;
      for (const ContentBlock& block : message.content) {
        has_calls = has_calls || std::holds_alternative<ContentBlock::ToolUse>(block.value);
      }
      // Text and calls are looked up before the object is opened, because a message with neither
      // leaves no trace in the array. It also lets "content" be left out of a message that has
      // just calls, and "tool_calls" out of one that has just text.
      if (text.empty() && !has_calls) return;
      w.begin_object();
      w.key("role");
      w.string("assistant");
      if (!text.empty()) {
        w.key("content");
        w.string(text);
      }
      if (has_calls) {
        w.key("tool_calls");
        w.begin_array();
        for (const ContentBlock& block : message.content) {
          auto* call = std::get_if<ContentBlock::ToolUse>(&block.value);
          if (call == nullptr) continue;
          w.begin_object();
          w.key("id");
          w.string(call->id);
          w.key("type");
          w.string("function");
          w.key("function");
          w.begin_object();
          w.key("name");
          w.string(call->name);
          w.key("arguments");
          // The arguments go out as a JSON string holding JSON text, not as a nested object:
          // `{"a":1}` is written as `"{\"a\":1}"`.
          w.string(call->arguments);
          w.end_object();
          w.end_object();
        }
        w.end_array();
      }
      w.end_object();
      return;
    }
    case Role::tool:
      for (const ContentBlock& block : message.content) {
        auto* result = std::get_if<ContentBlock::ToolResult>(&block.value);
        if (result == nullptr) continue;
        w.begin_object();
        w.key("role");
        w.string("tool");
        w.key("content");
        w.string(result->content);
        w.key("tool_call_id");
        // Must equal the id written for the assistant's call, as this is how the server pairs a
        // result with its call.
        w.string(result->tool_call_id);
        w.end_object();
        return;  // only the first result of a tool message is sent
      }
      return;
  }
}

void write_tool(json::Writer& w, const ToolDefinition& tool) {
  w.begin_object();
  w.key("type");
  w.string("function");
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string(tool.name);
  w.key("description");
  w.string(tool.description);
  w.key("parameters");
  // The schema is written as a JSON value in place, unlike a call's arguments, which are written
  // as a string.
  w.value(tool.parameters);
  w.end_object();
  w.end_object();
}

// ---- Stream

StopReason openai_stop_reason(std::string_view finish_reason) {
  // A reason not listed here is kept by its own name, so `function_call` becomes Other with that
  // text.
  if (finish_reason == "stop") return StopReason::end_turn();
  if (finish_reason == "tool_calls") return StopReason::tool_use();
  if (finish_reason == "length") return StopReason::max_tokens();
  if (finish_reason == "content_filter") return StopReason::refusal();
  return StopReason::other(std::string(finish_reason));
}

// Splits the prompt count into fresh and cached tokens: 1000 prompt tokens with 800 cached give
// 200 input and 800 cache-read tokens. The comparison guards the unsigned subtraction, which would
// wrap to a huge number if a server reported more cached than prompt tokens.
Usage usage_of(const OpenAiUsage& usage) {
  std::uint64_t cached =
      usage.prompt_tokens_details ? usage.prompt_tokens_details->cached_tokens : 0;
  return Usage{
      .input_tokens = usage.prompt_tokens > cached ? usage.prompt_tokens - cached : 0,
      .output_tokens = usage.completion_tokens,
      .cache_creation_tokens = 0,
      .cache_read_tokens = cached,
  };
}

}  // namespace

OpenAiRequestBody openai_request_body(std::string_view model, const ChatRequest& request,
                                      std::optional<std::uint32_t> max_tokens, bool compatible) {
  const std::span<const ToolDefinition> tools = request.tool_list();
  std::string out;
  json::Writer w(out, json::Style::compact);
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("messages");
  w.begin_array();
  for (const SharedMessage& message : request.messages) write_message(w, *message);
  w.end_array();
  if (!tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const ToolDefinition& tool : tools) write_tool(w, tool);
    w.end_array();
  }
  if (max_tokens) {
    w.key(compatible ? "max_tokens" : "max_completion_tokens");
    w.unsigned_integer(*max_tokens);
  }
  w.key("stream");
  w.boolean(true);
  w.end_object();
  // Relies on compact style, which puts nothing after the outermost brace. What remains ends in
  // `"stream":true`, so with_stream_options can go on with a comma; a key added after "stream"
  // would still fit.
  out.pop_back();  // the closing brace: each form adds its own ending
  return OpenAiRequestBody{std::move(out)};
}

bool OpenAiStreamState::on_payload(std::string_view payload, const EventSender& events) {
  if (payload == "[DONE]") {
    done_ = true;
    return false;
  }
  auto chunk = json::read<OpenAiStreamChunk>(payload);
  if (!chunk)
    return true;  // servers interleave keep-alives and error objects; neither ends the reply

  // Usage is taken before the check for empty choices, because the usage chunk requested through
  // "include_usage" arrives with an empty choices list.
  if (chunk->usage) usage_ = usage_of(*chunk->usage);
  if (chunk->choices.empty()) return true;
  OpenAiStreamChoice& choice = chunk->choices.front();
  // A finish reason does not end the reading: the usage chunk comes after it and would be lost.
  if (choice.finish_reason) stop_reason_ = openai_stop_reason(*choice.finish_reason);

  OpenAiStreamDelta& delta = choice.delta;
  if (delta.reasoning_content && !delta.reasoning_content->empty()) {
    // Append first, then send: the event takes the string by move, so the chunk's copy must not be
    // read afterwards. The text below follows the same order.
    reasoning_ += *delta.reasoning_content;
    events.send(StreamEvent::ThinkingDelta{std::move(*delta.reasoning_content)});
  }
  if (delta.content && !delta.content->empty()) {
    text_ += *delta.content;
    events.send(StreamEvent::TextDelta{std::move(*delta.content)});
  }
  if (delta.tool_calls) {
    for (OpenAiStreamToolCallDelta& fragment : *delta.tool_calls) {
      if (fragment.index >= kMaxToolCallIndex) continue;
      // Grows the list up to the index, so index 2 on an empty list creates blank entries 0 and 1
      // as well. The index check above caps the list at 1024 entries. Take the reference to the
      // entry after this step, as resizing may move the entries.
      if (fragment.index >= tool_calls_.size()) tool_calls_.resize(fragment.index + 1);
      PartialToolCall& call = tool_calls_[fragment.index];
      // An id replaces the earlier one, while name and arguments are appended: the pieces `{"a":`
      // and `1}` become `{"a":1}`. The arguments may be incomplete JSON until the stream is over,
      // so nothing parses them here.
      if (fragment.id) call.id = std::move(*fragment.id);
      if (fragment.function) {
        if (fragment.function->name) call.name += *fragment.function->name;
        if (fragment.function->arguments) call.arguments += *fragment.function->arguments;
      }
    }
  }
  return true;
}

Result<LlmResponse> OpenAiStreamState::finish() && {
  // Either signal is enough, as some servers may leave one out; without both, the text gathered so
  // far could be a truncated reply and is not returned. After "[DONE]" alone, the stop reason
  // stays unset.
  if (!done_ && !stop_reason_) {
    return std::unexpected(
        CoreError::incomplete_response("OpenAI stream ended before a finish_reason or [DONE]"));
  }
  LlmResponse response;
  response.message.role = Role::assistant;
  std::vector<ContentBlock>& content = response.message.content;
  if (!reasoning_.empty())
    content.emplace_back(ContentBlock::Thinking{std::move(reasoning_), std::nullopt});
  if (!text_.empty()) content.emplace_back(ContentBlock::Text{std::move(text_)});
  for (PartialToolCall& call : tool_calls_) {
    if (call.name.empty()) continue;  // a gap left by a later index, never filled
    // A call needs an id even if the server sent none, because the later tool result refers to it.
    std::string id = call.id.empty() ? new_tool_call_id() : std::move(call.id);
    content.emplace_back(ContentBlock::ToolUse{std::move(id), std::move(call.name),
                                               arguments_or_empty_object(std::move(call.arguments)),
                                               std::nullopt});
  }
  response.usage = usage_;
  response.stop_reason = std::move(stop_reason_);
  return response;
}

OpenAiProvider::OpenAiProvider(OpenAiOptions options, Dialect dialect)
    : url_(fmt::format("{}/chat/completions", without_trailing_slashes(options.api_base))),
      api_key_(std::move(options.api_key)),
      model_(std::move(options.model)),
      max_tokens_(options.max_tokens),
      client_(std::move(options.client)),
      compatible_(dialect == Dialect::Compatible) {}

asio::awaitable<Result<LlmResponse>> OpenAiProvider::chat_stream(
    ChatRequest request, EventSender events) {
  OpenAiRequestBody body = openai_request_body(model_, request, max_tokens_, compatible_);
  http::HeaderList headers{{"Authorization", fmt::format("Bearer {}", api_key_)}};

  // Send; some compatible servers reject "stream_options" outright, so a 400
  // naming it earns one resend without it, whose outcome stands.
  auto response = co_await post_json(client_, url_, headers, body.with_stream_options());
  // The order of the tests matters: error() may be read just when there is no response, and the
  // kind is checked before status and body. A 400 classified as ContextOverflow has another kind
  // and is therefore not resent.
  if (!response && response.error().is(CoreError::Kind::HttpError) &&
      response.error().status() == 400 &&
      text::to_lowercase(response.error().body()).find("stream_options") != std::string::npos) {
    // The same serialised head is used again, so both requests differ in the ending alone. The
    // first send copied the headers, which leaves them available to be moved here.
    response = co_await post_json(client_, url_, std::move(headers), body.without_stream_options());
  }
  if (!response) co_return std::unexpected(std::move(response.error()));

  // Read payloads until "[DONE]" or the end of the body.
  http::SseReader reader(std::move(*response), MAX_SSE_LINE_BYTES);
  OpenAiStreamState state;
  while (true) {
    auto payload = co_await reader.next_data();
    // A read error ends the call and drops the partial reply, although events already sent stay
    // with the receiver.
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // An empty optional means the body has ended. This and "[DONE]" both lead to finish(), which
    // decides whether the reply is complete.
    if (!*payload) break;
    if (!state.on_payload(**payload, events)) break;
  }
  co_return std::move(state).finish();
}

}  // namespace tarnwick::llm
