/*
 * Turns the payloads of a Messages API event stream into one LlmResponse, passing text and
 * reasoning on as they arrive. Small structs mirror the events, and the json_schema functions tell
 * json::read how to fill them. Each call to apply decodes one payload and updates the shared
 * state: partial blocks by index, token usage, the stop reason and whether message_stop came.
 * finish is called last and uses that state up, turning partial blocks into content blocks, or
 * fails when the stream was cut short.
 */
#include "llm/anthropic_stream.hpp"

#include <fmt/format.h>

#include "llm/wire.hpp"
#include "json/json.hpp"

namespace tarnwick::llm {
namespace {

// ---- The stream's events, as far as this client reads them. Keys not named
// here (the message's id, model and content, a block's initial text or input,
// the error's type...) are skipped whatever their value.

struct AnthropicStartUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
};

struct AnthropicStreamMessage {
  AnthropicStartUsage usage;  // missing: all four counts 0
};

struct AnthropicMessageDeltaFields {
  // Kept optional so that an event without a stop reason leaves one received earlier in place.
  std::optional<std::string> stop_reason;
};

struct AnthropicDeltaUsage {
  // A missing count is kept apart from a count of 0: apply overwrites the total only when the
  // event carries one.
  std::optional<std::uint64_t> output_tokens;
};

struct AnthropicStreamError {
  std::optional<std::string> message;
};

// Content blocks as a content_block_start announces them.
struct BlockText {};
struct BlockThinking {};
// The data arrive whole with the start event; no delta kind read here adds to them.
struct BlockRedactedThinking {
  std::string data;
};
// The start event gives the id and name, and the input follows in DeltaInputJson pieces.
struct BlockToolUse {
  std::string id;
  std::string name;
};
// Stands for a block type not listed in the schema. It still takes up its index, so deltas
// addressed to it find a block that accepts none of them.
struct BlockOther {};
struct AnthropicStreamContentBlock
    : std::variant<BlockText, BlockThinking, BlockRedactedThinking, BlockToolUse, BlockOther> {
  using variant::variant;
};

struct DeltaText {
  std::string text;
};
struct DeltaThinking {
  std::string thinking;
};
// Signature pieces are joined to the thinking block and are not announced as stream events.
struct DeltaSignature {
  std::string signature;
};
// A piece may stop in the middle of a token and need not be valid JSON by itself, so it is stored
// as text and not parsed on arrival.
struct DeltaInputJson {
  std::string partial_json;
};
struct DeltaOther {};
struct AnthropicStreamDelta
    : std::variant<DeltaText, DeltaThinking, DeltaSignature, DeltaInputJson, DeltaOther> {
  using variant::variant;
};

struct MessageStart {
  AnthropicStreamMessage message;
};
struct ContentBlockStart {
  std::uint64_t index = 0;
  AnthropicStreamContentBlock content_block;
};
struct ContentBlockDelta {
  // Names the block that an earlier ContentBlockStart opened under the same index.
  std::uint64_t index = 0;
  AnthropicStreamDelta delta;
};
struct MessageDelta {
  AnthropicMessageDeltaFields delta;
  std::optional<AnthropicDeltaUsage> usage;
};
struct MessageStop {};
struct StreamError {
  AnthropicStreamError error;
};
// Also receives content_block_stop, which has no alternative of its own: blocks are closed
// together by finish, not one by one as the stream ends them.
struct EventOther {};
struct AnthropicStreamEvent : std::variant<MessageStart, ContentBlockStart, ContentBlockDelta,
                                           MessageDelta, MessageStop, StreamError, EventOther> {
  using variant::variant;
};

constexpr auto json_schema(json::tag_t<AnthropicStartUsage>) {
  using R = AnthropicStartUsage;
  return json::record<R>(
      "AnthropicStartUsage", json::defaulted("input_tokens", &R::input_tokens),
      json::defaulted("output_tokens", &R::output_tokens),
      json::defaulted("cache_creation_input_tokens", &R::cache_creation_input_tokens),
      json::defaulted("cache_read_input_tokens", &R::cache_read_input_tokens));
}

constexpr auto json_schema(json::tag_t<AnthropicStreamMessage>) {
  using R = AnthropicStreamMessage;
  return json::record<R>("AnthropicStreamMessage", json::defaulted("usage", &R::usage));
}

constexpr auto json_schema(json::tag_t<AnthropicMessageDeltaFields>) {
  using R = AnthropicMessageDeltaFields;
  return json::record<R>("AnthropicMessageDeltaFields",
                         json::optional("stop_reason", &R::stop_reason));
}

constexpr auto json_schema(json::tag_t<AnthropicDeltaUsage>) {
  using R = AnthropicDeltaUsage;
  return json::record<R>("AnthropicDeltaUsage", json::optional("output_tokens", &R::output_tokens));
}

constexpr auto json_schema(json::tag_t<AnthropicStreamError>) {
  using R = AnthropicStreamError;
  return json::record<R>("AnthropicStreamError", json::optional("message", &R::message));
}

constexpr auto json_schema(json::tag_t<BlockText>) { return json::record<BlockText>("Text"); }
constexpr auto json_schema(json::tag_t<BlockThinking>) {
  return json::record<BlockThinking>("Thinking");
}
constexpr auto json_schema(json::tag_t<BlockRedactedThinking>) {
  return json::record<BlockRedactedThinking>("RedactedThinking",
                                             json::required("data", &BlockRedactedThinking::data));
}
constexpr auto json_schema(json::tag_t<BlockToolUse>) {
  return json::record<BlockToolUse>("ToolUse", json::required("id", &BlockToolUse::id),
                                    json::required("name", &BlockToolUse::name));
}
constexpr auto json_schema(json::tag_t<BlockOther>) { return json::record<BlockOther>("Other"); }

// The strings given to the alternatives are the values of "type" on the wire. A type not among
// them becomes BlockOther, so a new kind of block does not cost the rest of the response.
constexpr auto json_schema(json::tag_t<AnthropicStreamContentBlock>) {
  return json::tagged<AnthropicStreamContentBlock>(
      "AnthropicStreamContentBlock", "type", json::alternative<BlockText>("text"),
      json::alternative<BlockThinking>("thinking"),
      json::alternative<BlockRedactedThinking>("redacted_thinking"),
      json::alternative<BlockToolUse>("tool_use"), json::fallback<BlockOther>("other"));
}

constexpr auto json_schema(json::tag_t<DeltaText>) {
  return json::record<DeltaText>("Text", json::required("text", &DeltaText::text));
}
constexpr auto json_schema(json::tag_t<DeltaThinking>) {
  return json::record<DeltaThinking>("Thinking",
                                     json::required("thinking", &DeltaThinking::thinking));
}
constexpr auto json_schema(json::tag_t<DeltaSignature>) {
  return json::record<DeltaSignature>("Signature",
                                      json::required("signature", &DeltaSignature::signature));
}
constexpr auto json_schema(json::tag_t<DeltaInputJson>) {
  return json::record<DeltaInputJson>(
      "InputJson", json::required("partial_json", &DeltaInputJson::partial_json));
}
constexpr auto json_schema(json::tag_t<DeltaOther>) { return json::record<DeltaOther>("Other"); }

// For example, {"type": "text_delta", "text": "Hi"} becomes a DeltaText holding "Hi", while an
// unlisted type becomes DeltaOther, which apply ignores.
constexpr auto json_schema(json::tag_t<AnthropicStreamDelta>) {
  return json::tagged<AnthropicStreamDelta>(
      "AnthropicStreamDelta", "type", json::alternative<DeltaText>("text_delta"),
      json::alternative<DeltaThinking>("thinking_delta"),
      json::alternative<DeltaSignature>("signature_delta"),
      json::alternative<DeltaInputJson>("input_json_delta"), json::fallback<DeltaOther>("other"));
}

constexpr auto json_schema(json::tag_t<MessageStart>) {
  return json::record<MessageStart>("MessageStart",
                                    json::required("message", &MessageStart::message));
}
constexpr auto json_schema(json::tag_t<ContentBlockStart>) {
  using R = ContentBlockStart;
  return json::record<R>("ContentBlockStart", json::required("index", &R::index),
                         json::required("content_block", &R::content_block));
}
constexpr auto json_schema(json::tag_t<ContentBlockDelta>) {
  using R = ContentBlockDelta;
  return json::record<R>("ContentBlockDelta", json::required("index", &R::index),
                         json::required("delta", &R::delta));
}
constexpr auto json_schema(json::tag_t<MessageDelta>) {
  using R = MessageDelta;
  return json::record<R>("MessageDelta", json::required("delta", &R::delta),
                         json::optional("usage", &R::usage));
}
constexpr auto json_schema(json::tag_t<MessageStop>) {
  return json::record<MessageStop>("MessageStop");
}
constexpr auto json_schema(json::tag_t<StreamError>) {
  return json::record<StreamError>("Error", json::required("error", &StreamError::error));
}
constexpr auto json_schema(json::tag_t<EventOther>) { return json::record<EventOther>("Other"); }

// An alternative added here also needs a handler in the visit inside apply.
constexpr auto json_schema(json::tag_t<AnthropicStreamEvent>) {
  return json::tagged<AnthropicStreamEvent>(
      "AnthropicStreamEvent", "type", json::alternative<MessageStart>("message_start"),
      json::alternative<ContentBlockStart>("content_block_start"),
      json::alternative<ContentBlockDelta>("content_block_delta"),
      json::alternative<MessageDelta>("message_delta"),
      json::alternative<MessageStop>("message_stop"), json::alternative<StreamError>("error"),
      json::fallback<EventOther>("other"));
}

// Merges the call operators of several lambdas into one object for std::visit. The visits below
// have no catch-all lambda, so an alternative without a handler stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

StopReason stop_reason_of(std::string_view value) {
  if (value == "end_turn") return StopReason::end_turn();
  if (value == "tool_use") return StopReason::tool_use();
  // Both mean that the reply was cut for length, so callers get a single reason to handle.
  if (value == "max_tokens" || value == "model_context_window_exceeded")
    return StopReason::max_tokens();
  if (value == "refusal") return StopReason::refusal();
  if (value == "pause_turn") return StopReason::pause_turn();
  // An unlisted value is kept word for word: "stop_sequence" becomes other("stop_sequence").
  return StopReason::other(std::string(value));
}

}  // namespace

// A typical run: a content_block_start opens text block 0, the deltas "Hel" and "lo" each send a
// TextDelta and leave "Hello" in the block, message_delta stores "end_turn", and message_stop
// returns complete. An error comes back only for an error event; other input that cannot be used
// yields go_on.
Result<StreamStep> AnthropicStreamState::apply(std::string_view payload,
                                               const EventSender& events) {
  if (payload.empty() || payload == "[DONE]") return StreamStep::go_on;
  auto event = json::read<AnthropicStreamEvent>(payload);
  // A payload that does not decode is passed over, so a malformed event loses its own content
  // without ending the stream.
  if (!event) return StreamStep::go_on;

  return std::visit(
      Overloaded{
          [&](MessageStart& start) -> Result<StreamStep> {
            const AnthropicStartUsage& usage = start.message.usage;
            // Replaces all the counts at once. If the start reports 25 input and 1 output tokens
            // and a later message_delta reports 15 output, the result is 25 and 15.
            usage_ = Usage{.input_tokens = usage.input_tokens,
                           .output_tokens = usage.output_tokens,
                           .cache_creation_tokens = usage.cache_creation_input_tokens,
                           .cache_read_tokens = usage.cache_read_input_tokens};
            return StreamStep::go_on;
          },
          [&](ContentBlockStart& start) -> Result<StreamStep> {
            // An index equal to the limit is still accepted. A refused block gets no entry, so its
            // deltas are dropped by the lookup in the next handler.
            if (start.index > kMaxBlockIndex) return StreamStep::go_on;
            PartialBlock block = std::visit(
                Overloaded{
                    [](BlockText&) { return PartialBlock{PartialText{}}; },
                    [](BlockThinking&) { return PartialBlock{PartialThinking{}}; },
                    [](BlockRedactedThinking& b) {
                      return PartialBlock{PartialRedacted{std::move(b.data)}};
                    },
                    [](BlockToolUse& b) {
                      return PartialBlock{PartialToolUse{std::move(b.id), std::move(b.name), {}}};
                    },
                    [](BlockOther&) { return PartialBlock{PartialOther{}}; },
                },
                static_cast<AnthropicStreamContentBlock::variant&>(start.content_block));
            // A second start for the same index discards what the first had gathered; deltas
            // already sent to the listener are not taken back.
            blocks_.insert_or_assign(start.index, std::move(block));
            return StreamStep::go_on;
          },
          [&](ContentBlockDelta& delta) -> Result<StreamStep> {
            auto found = blocks_.find(delta.index);
            // The block was never started, or its index was refused above.
            if (found == blocks_.end()) return StreamStep::go_on;
            auto& block = found->second.value;
            AnthropicStreamDelta::variant& piece = delta.delta;
            if (auto* text = std::get_if<DeltaText>(&piece)) {
              // The kinds of delta and block must agree: a text delta aimed at a tool use is
              // neither stored nor sent.
              if (auto* partial = std::get_if<PartialText>(&block)) {
                // The append must come before the send, which moves the string away.
                partial->text += text->text;
                events.send(StreamEvent::TextDelta{std::move(text->text)});
              }
            } else if (auto* thinking = std::get_if<DeltaThinking>(&piece)) {
              if (auto* partial = std::get_if<PartialThinking>(&block)) {
                partial->thinking += thinking->thinking;
                events.send(StreamEvent::ThinkingDelta{std::move(thinking->thinking)});
              }
            } else if (auto* signature = std::get_if<DeltaSignature>(&piece)) {
              if (auto* partial = std::get_if<PartialThinking>(&block))
                partial->signature += signature->signature;
            } else if (auto* input = std::get_if<DeltaInputJson>(&piece)) {
              // Pieces such as {"a": and 1} make valid JSON only once joined, so nothing is parsed
              // or announced here.
              if (auto* partial = std::get_if<PartialToolUse>(&block))
                partial->input_json += input->partial_json;
            }
            return StreamStep::go_on;
          },
          [&](MessageDelta& delta) -> Result<StreamStep> {
            if (delta.delta.stop_reason) stop_reason_ = std::move(delta.delta.stop_reason);
            // The API reports a running total, so the new count replaces the old one and is not
            // added to it.
            if (delta.usage && delta.usage->output_tokens)
              usage_.output_tokens = *delta.usage->output_tokens;
            return StreamStep::go_on;
          },
          [&](MessageStop&) -> Result<StreamStep> {
            // Lets finish tell a complete stream from one whose body merely ended.
            message_stop_seen_ = true;
            return StreamStep::complete;
          },
          [&](StreamError& error) -> Result<StreamStep> {
            return std::unexpected(CoreError::api_error(
                fmt::format("Anthropic streaming error: {}",
                            error.error.message.value_or("unknown streaming error"))));
          },
          [&](EventOther&) -> Result<StreamStep> { return StreamStep::go_on; },
      },
      static_cast<AnthropicStreamEvent::variant&>(*event));
}

// Returns std::nullopt for a block that should leave no trace in the response. The handlers move
// the strings out of `value`, so a block can be finished once.
std::optional<ContentBlock> AnthropicStreamState::PartialBlock::finish() && {
  return std::visit(
      Overloaded{
          [](PartialText& b) -> std::optional<ContentBlock> {
            if (b.text.empty()) return std::nullopt;
            return ContentBlock::Text{std::move(b.text)};
          },
          [](PartialThinking& b) -> std::optional<ContentBlock> {
            // A signature alone is enough to keep the block: outgoing_messages in anthropic.cpp
            // looks only at the signature when it decides whether to send reasoning back.
            if (b.thinking.empty() && b.signature.empty()) return std::nullopt;
            std::optional<std::string> signature;
            // An empty signature becomes a missing one, which keeps unsigned reasoning out of the
            // next request, since the test there is has_value().
            if (!b.signature.empty()) signature = std::move(b.signature);
            return ContentBlock::Thinking{std::move(b.thinking), std::move(signature)};
          },
          [](PartialRedacted& b) -> std::optional<ContentBlock> {
            // Kept even when the data are empty, unlike text and thinking.
            return ContentBlock::RedactedThinking{std::move(b.data)};
          },
          [](PartialToolUse& b) -> std::optional<ContentBlock> {
            // The input is passed on as received: a cut-off text is the
            // model's to answer for, not a reason to lose the call.
            return ContentBlock::ToolUse{std::move(b.id), std::move(b.name),
                                         arguments_or_empty_object(std::move(b.input_json)),
                                         std::nullopt};
          },
          [](PartialOther&) -> std::optional<ContentBlock> { return std::nullopt; },
      },
      value);
}

Result<LlmResponse> AnthropicStreamState::finish() && {
  // Blocks gathered before a cut are given up with the state: the caller gets the error and no
  // partial response.
  if (!message_stop_seen_) {
    return std::unexpected(
        CoreError::incomplete_response("Anthropic stream ended before message_stop"));
  }
  LlmResponse response;
  for (auto& [index, block] : blocks_) {
    // Blocks without content are skipped, so positions in the response can differ from stream
    // indices: with an empty text at index 0 and "Hi" at index 1, "Hi" becomes the first content
    // block.
    if (auto finished = std::move(block).finish())
      response.message.content.push_back(std::move(*finished));
  }
  response.usage = usage_;
  // When no stop reason arrived, the response keeps the default that LlmResponse gives it.
  if (stop_reason_) response.stop_reason = stop_reason_of(*stop_reason_);
  return response;
}

}  // namespace tarnwick::llm
