/*
 * Turns a conversation into a request body for Gemini's streaming endpoint and folds the streamed
 * chunks back into one LlmResponse. chat_stream drives it: gemini_request_body builds the JSON
 * text, post_json sends it, and each SSE payload goes to GeminiStreamState::apply, which sends
 * text out as events at once and collects text, calls, usage and stop reason. finish comes last,
 * after the body has ended, and consumes that state. The same part records serve both directions,
 * so a signature received with a call can go back with it in a later request.
 */
#include "llm/gemini.hpp"

#include <fmt/format.h>

#include "llm/http.hpp"
#include "http/sse.hpp"
#include "llm/wire.hpp"
#include "json/json.hpp"
#include "text/unicode.hpp"

namespace tarnwick::llm {
namespace {

// ---- Wire records, for the request and for the streamed chunks alike. Keys
// are the API's camel-case names. On reading, keys not named here (a part's
// "thought" flag, safety ratings, total and thought token counts...) are
// skipped whatever their value, and a key given twice makes the chunk
// unreadable.

struct GeminiFunctionCall {
  // May be absent on a received call; apply then makes one, so the stored tool call has an id
  // either way.
  std::optional<std::string> id;
  std::string name;
  nlohmann::ordered_json args;
};

struct GeminiFunctionResponse {
  std::optional<std::string> id;
  std::string name;
  nlohmann::ordered_json response;
};

struct GeminiInlineData {
  std::string mimeType;
  std::string data;  // base64
};

// One piece of a content. Requests fill one of text, functionCall, functionResponse or inlineData
// per part; on reading, apply looks at text and functionCall independently and leaves the other
// two alone.
struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> functionCall;
  std::optional<GeminiFunctionResponse> functionResponse;
  std::optional<GeminiInlineData> inlineData;
  // Sits on the part, beside functionCall and not inside it; apply keeps it with the tool call and
  // contents_of sends it back.
  std::optional<std::string> thoughtSignature;
};

struct GeminiContent {
  std::string role;
  std::vector<GeminiPart> parts;
};

struct GeminiFunctionDeclaration {
  std::string name;
  std::string description;
  nlohmann::ordered_json parametersJsonSchema;
};

struct GeminiTool {
  std::vector<GeminiFunctionDeclaration> functionDeclarations;
};

struct GeminiGenerationConfig {
  std::uint32_t maxOutputTokens = 0;
};

struct GeminiRequest {
  std::vector<GeminiContent> contents;
  std::vector<GeminiTool> tools;
  std::optional<GeminiGenerationConfig> generationConfig;
  std::optional<GeminiContent> systemInstruction;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finishReason;
};

struct GeminiUsageMetadata {
  std::uint64_t promptTokenCount = 0;
  std::uint64_t candidatesTokenCount = 0;
  std::uint64_t cachedContentTokenCount = 0;
};

// One streamed chunk.
struct GeminiResponse {
  std::vector<GeminiCandidate> candidates;
  std::optional<GeminiUsageMetadata> usageMetadata;
};

constexpr auto json_schema(json::tag_t<GeminiFunctionCall>) {
  using R = GeminiFunctionCall;
  return json::record<R>("GeminiFunctionCall", json::optional("id", &R::id),
                         json::required("name", &R::name), json::required("args", &R::args));
}

constexpr auto json_schema(json::tag_t<GeminiFunctionResponse>) {
  using R = GeminiFunctionResponse;
  return json::record<R>("GeminiFunctionResponse", json::optional("id", &R::id),
                         json::required("name", &R::name),
                         json::required("response", &R::response));
}

constexpr auto json_schema(json::tag_t<GeminiInlineData>) {
  using R = GeminiInlineData;
  return json::record<R>("GeminiInlineData", json::required("mimeType", &R::mimeType),
                         json::required("data", &R::data));
}

constexpr auto json_schema(json::tag_t<GeminiPart>) {
  using R = GeminiPart;
  return json::record<R>("GeminiPart", json::optional("text", &R::text),
                         json::optional("functionCall", &R::functionCall),
                         json::optional("functionResponse", &R::functionResponse),
                         json::optional("inlineData", &R::inlineData),
                         json::optional("thoughtSignature", &R::thoughtSignature));
}

constexpr auto json_schema(json::tag_t<GeminiContent>) {
  using R = GeminiContent;
  // Both keys may be missing, so a closing chunk whose content is an empty object still counts as
  // content and its finishReason is taken.
  return json::record<R>("GeminiContent", json::defaulted("role", &R::role),
                         json::defaulted("parts", &R::parts));
}

constexpr auto json_schema(json::tag_t<GeminiFunctionDeclaration>) {
  using R = GeminiFunctionDeclaration;
  return json::record<R>("GeminiFunctionDeclaration", json::required("name", &R::name),
                         json::required("description", &R::description),
                         json::required("parametersJsonSchema", &R::parametersJsonSchema));
}

constexpr auto json_schema(json::tag_t<GeminiTool>) {
  using R = GeminiTool;
  return json::record<R>("GeminiTool",
                         json::required("functionDeclarations", &R::functionDeclarations));
}

constexpr auto json_schema(json::tag_t<GeminiGenerationConfig>) {
  using R = GeminiGenerationConfig;
  return json::record<R>("GeminiGenerationConfig",
                         json::required("maxOutputTokens", &R::maxOutputTokens));
}

constexpr auto json_schema(json::tag_t<GeminiRequest>) {
  using R = GeminiRequest;
  return json::record<R>(
      "GeminiRequest", json::required("contents", &R::contents),
      json::defaulted("tools", &R::tools).write_when([](const std::vector<GeminiTool>& tools) {
        // With no tools the key is left out instead of being written as an empty array.
        return !tools.empty();
      }),
      json::optional("generationConfig", &R::generationConfig),
      json::optional("systemInstruction", &R::systemInstruction));
}

constexpr auto json_schema(json::tag_t<GeminiCandidate>) {
  using R = GeminiCandidate;
  return json::record<R>("GeminiCandidate", json::optional("content", &R::content),
                         json::optional("finishReason", &R::finishReason));
}

constexpr auto json_schema(json::tag_t<GeminiUsageMetadata>) {
  using R = GeminiUsageMetadata;
  return json::record<R>("GeminiUsageMetadata",
                         json::defaulted("promptTokenCount", &R::promptTokenCount),
                         json::defaulted("candidatesTokenCount", &R::candidatesTokenCount),
                         json::defaulted("cachedContentTokenCount", &R::cachedContentTokenCount));
}

constexpr auto json_schema(json::tag_t<GeminiResponse>) {
  using R = GeminiResponse;
  return json::record<R>("GeminiResponse", json::required("candidates", &R::candidates),
                         json::optional("usageMetadata", &R::usageMetadata));
}

// ---- Request

// What the API accepts for a function call it did not sign itself (one made
// by another provider earlier in the conversation, or stored unsigned).
constexpr std::string_view kSkipThoughtSignature = "skip_thought_signature_validator";

GeminiPart text_part(std::string text) { return GeminiPart{.text = std::move(text)}; }

// Scans the calls of one model turn and changes nothing as soon as a signed one turns up. With
// calls [unsigned, unsigned] the first gets the marker; with [unsigned, signed] both stay as they
// are. Parts without a call are passed over.
void sign_first_call_when_none_is(std::vector<GeminiPart>& parts) {
  GeminiPart* first = nullptr;
  for (GeminiPart& part : parts) {
    if (!part.functionCall) continue;
    if (part.thoughtSignature) return;
    if (first == nullptr) first = &part;
  }
  if (first != nullptr) first->thoughtSignature = std::string(kSkipThoughtSignature);
}

// Maps messages to contents in order. A user or assistant message gives at most one content, while
// consecutive tool messages share one, so the result can be shorter than the input.
std::vector<GeminiContent> contents_of(std::span<const SharedMessage> messages) {
  std::vector<GeminiContent> contents;
  for (const SharedMessage& shared : messages) {
    const Message& message = *shared;
    switch (message.role) {
      // System text travels separately: gemini_request_body puts it in systemInstruction.
      case Role::system:
        break;
      case Role::user: {
        GeminiContent& user = contents.emplace_back(GeminiContent{.role = "user", .parts = {}});
        for (const ContentBlock& block : message.content) {
          if (auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
            user.parts.push_back(text_part(text->text));
          } else if (auto* image = std::get_if<ContentBlock::Image>(&block.value)) {
            user.parts.push_back(
                GeminiPart{.inlineData = GeminiInlineData{image->mime_type, image->data}});
          }
        }
        // A user message without text or image blocks still gets a part, so its content never has
        // an empty parts list.
        if (user.parts.empty()) user.parts.push_back(text_part(""));
        break;
      }
      case Role::assistant: {
        GeminiContent model{.role = "model", .parts = {}};
        for (const ContentBlock& block : message.content) {
          if (auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
            if (!text->text.empty()) model.parts.push_back(text_part(text->text));
          } else if (auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
            model.parts.push_back(GeminiPart{
                .functionCall =
                    GeminiFunctionCall{call->id, call->name, tool_input_object(call->arguments)},
                .thoughtSignature = call->signature,
            });
          }
        }
        // Needs the full list: a signature on a later call decides whether the first gets the
        // marker.
        sign_first_call_when_none_is(model.parts);
        if (!model.parts.empty()) contents.push_back(std::move(model));
        break;
      }
      case Role::tool:
        for (const ContentBlock& block : message.content) {
          auto* result = std::get_if<ContentBlock::ToolResult>(&block.value);
          if (result == nullptr) continue;
          // The response is an object with the content under "result"; the id and name tie it to
          // the call it answers.
          GeminiPart part{
              .functionResponse = GeminiFunctionResponse{
                  result->tool_call_id, result->tool_name, {{"result", result->content}}}};
          // The API wants the responses of one turn's calls in one user content.
          if (contents.empty() || contents.back().role != "user") {
            // For two calls answered by two tool messages, the first message opens this content
            // after the model's, and the second finds role "user" at the back and joins it.
            contents.push_back(GeminiContent{.role = "user", .parts = {}});
          }
          contents.back().parts.push_back(std::move(part));
          break;  // only the first result of a tool message is sent
        }
        break;
    }
  }
  return contents;
}

GeminiFunctionDeclaration declaration_of(const ToolDefinition& tool) {
  // Works on a copy, so the caller's definition keeps its schema. The erase is guarded because
  // nlohmann throws when a key is erased from a non-object; a missing "$schema" is no error. Only
  // the top level is changed.
  nlohmann::ordered_json schema = tool.parameters;
  if (schema.is_object()) schema.erase("$schema");
  return GeminiFunctionDeclaration{tool.name, tool.description, std::move(schema)};
}

// ---- Stream

StopReason gemini_stop_reason(std::string_view finish_reason) {
  // Matching is exact and case-sensitive. Reasons outside these lists are kept in lower case, so
  // "OTHER" becomes other("other").
  if (finish_reason == "STOP") return StopReason::end_turn();
  if (finish_reason == "MAX_TOKENS") return StopReason::max_tokens();
  for (std::string_view refused :
       {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY"}) {
    if (finish_reason == refused) return StopReason::refusal();
  }
  return StopReason::other(text::to_lowercase(finish_reason));
}

}  // namespace

std::string gemini_request_body(const ChatRequest& chat, std::optional<std::uint32_t> max_tokens) {
  const std::span<const ToolDefinition> tools = chat.tool_list();
  GeminiRequest request{.contents = contents_of(chat.messages),
                        .tools = {},
                        .generationConfig = {},
                        .systemInstruction = {}};
  if (!tools.empty()) {
    GeminiTool& tool = request.tools.emplace_back();
    for (const ToolDefinition& definition : tools)
      tool.functionDeclarations.push_back(declaration_of(definition));
  }
  if (max_tokens) request.generationConfig = GeminiGenerationConfig{*max_tokens};
  if (std::string system = system_text(chat.messages); !system.empty()) {
    request.systemInstruction =
        GeminiContent{.role = "user", .parts = {text_part(std::move(system))}};
  }
  // These records have no custom text forms, so writing cannot fail.
  return json::write(request).value();
}

void GeminiStreamState::apply(std::string_view payload, const EventSender& events) {
  auto chunk = json::read<GeminiResponse>(payload);
  if (!chunk) return;

  // New metadata replaces the previous counts, so the last ones stand and nothing is added up.
  // Prompt 1000 with cached 800 gives 200 input and 800 cache-read tokens; if cached exceeds
  // prompt, input is 0, where a plain unsigned subtraction would wrap. This runs before the
  // candidate check, so a chunk with an empty candidate list still updates the usage.
  if (const auto& metadata = chunk->usageMetadata) {
    const std::uint64_t cached = metadata->cachedContentTokenCount;
    const std::uint64_t prompt = metadata->promptTokenCount;
    usage_ = Usage{.input_tokens = prompt > cached ? prompt - cached : 0,
                   .output_tokens = metadata->candidatesTokenCount,
                   .cache_creation_tokens = 0,
                   .cache_read_tokens = cached};
  }
  // A first candidate without content counts for nothing, its finish reason included.
  if (chunk->candidates.empty() || !chunk->candidates.front().content) return;
  GeminiCandidate& candidate = chunk->candidates.front();
  // A later reason replaces an earlier one. A reason of any kind, known or not, lets finish
  // succeed.
  if (candidate.finishReason) stop_reason_ = gemini_stop_reason(*candidate.finishReason);

  for (GeminiPart& part : candidate.content->parts) {
    if (part.text && !part.text->empty()) {
      // The append comes first because the send below moves the string away.
      text_ += *part.text;
      events.send(StreamEvent::TextDelta{std::move(*part.text)});
    }
    // Not an else: a part carrying both text and a call yields both.
    if (part.functionCall) {
      GeminiFunctionCall& call = *part.functionCall;
      std::string id = call.id ? std::move(*call.id) : new_tool_call_id();
      // Calls are only collected here, in arrival order, with their arguments written back to JSON
      // text; no event is sent for them.
      tool_calls_.push_back(ContentBlock::ToolUse{std::move(id), std::move(call.name),
                                                  json::write(call.args),
                                                  std::move(part.thoughtSignature)});
    }
  }
}

Result<LlmResponse> GeminiStreamState::finish() && {
  // The finish reason is the only sign of a complete reply, so without one the collected text and
  // calls are not returned.
  if (!stop_reason_) {
    return std::unexpected(
        CoreError::incomplete_response("Gemini stream ended before a finishReason"));
  }
  LlmResponse response;
  // All text becomes one block ahead of the calls: "a", a call, then "b" gives Text "ab" followed
  // by the call.
  if (!text_.empty()) response.message.content.emplace_back(ContentBlock::Text{std::move(text_)});
  for (ContentBlock::ToolUse& call : tool_calls_)
    response.message.content.emplace_back(std::move(call));
  response.usage = usage_;
  response.stop_reason = std::move(stop_reason_);
  return response;
}

// Trailing slashes are taken off the base so that the joined path has no double slash; alt=sse
// asks for server-sent events. api_base and model are not moved from, while the key and client
// are, so no initializer reads a moved-from value.
GeminiProvider::GeminiProvider(GeminiOptions options)
    : url_(fmt::format("{}/models/{}:streamGenerateContent?alt=sse",
                       without_trailing_slashes(options.api_base), options.model)),
      api_key_(std::move(options.api_key)),
      max_tokens_(options.max_tokens),
      client_(std::move(options.client)) {}

// The request and events are taken by value, so they live in the coroutine frame across every
// suspension.
asio::awaitable<Result<LlmResponse>> GeminiProvider::chat_stream(
    ChatRequest request, EventSender events) {
  std::string body = gemini_request_body(request, max_tokens_);
  http::HeaderList headers{{"x-goog-api-key", api_key_}};
  auto response = co_await post_json(client_, url_, std::move(headers), std::move(body));
  if (!response) co_return std::unexpected(std::move(response.error()));

  // There is no end marker: the reply is read to the end of the body.
  http::SseReader reader(std::move(*response), MAX_SSE_LINE_BYTES);
  GeminiStreamState state;
  while (true) {
    auto payload = co_await reader.next_data();
    // The result has two layers: an error is a failed read and drops what was collected, even
    // after a finish reason; an empty optional is the end of the body.
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    if (!*payload) break;
    state.apply(**payload, events);
  }
  co_return std::move(state).finish();
}

}  // namespace tarnwick::llm
