/*
 * Builds the JSON body of a Messages API request from a conversation and runs the streaming
 * exchange that answers it. The body takes two passes: outgoing_messages picks the blocks to send
 * and groups them by message, then write_content emits them through a json::Writer. chat_stream
 * posts that body, pulls event payloads one at a time and feeds them to an AnthropicStreamState,
 * whose finish yields the response, or an error for a stream that stopped early.
 */
#include "llm/anthropic.hpp"

#include <fmt/format.h>

#include <vector>

#include "llm/anthropic_stream.hpp"
#include "llm/http.hpp"
#include "http/sse.hpp"
#include "llm/wire.hpp"
#include "json/json.hpp"

namespace tarnwick::llm {
namespace {

// One message of the request before it is written: tool results may still
// join the last user message, so messages are collected first. A null block
// stands for the empty text a user message sends when nothing else remains.
struct OutgoingMessage {
  bool assistant = false;
  // These point into the caller's messages, so the conversation must stay alive and unmodified
  // until the blocks are written.
  std::vector<const ContentBlock*> blocks;
};

// An assistant message with two tool uses, followed by two tool messages, gives two entries: the
// assistant's, and one user entry holding both results. The test for joining looks at the last
// entry kept, not at the last message seen, because a message that sends nothing leaves no entry
// behind.
std::vector<OutgoingMessage> outgoing_messages(std::span<const SharedMessage> messages) {
  std::vector<OutgoingMessage> out;
  for (const SharedMessage& shared : messages) {
    const Message& message = *shared;
    switch (message.role) {
      case Role::system:
        break;
      case Role::user: {
        OutgoingMessage& user = out.emplace_back();
        for (const ContentBlock& block : message.content) {
          if (std::holds_alternative<ContentBlock::Text>(block.value) ||
              std::holds_alternative<ContentBlock::Image>(block.value)) {
            user.blocks.push_back(&block);
          }
        }
        // Keeps the content array from being empty; write_content turns the null into a text
        // block.
        if (user.blocks.empty()) user.blocks.push_back(nullptr);
        break;
      }
      case Role::assistant: {
        OutgoingMessage assistant{.assistant = true, .blocks = {}};
        for (const ContentBlock& block : message.content) {
          const bool sent = std::visit(
              [](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, ContentBlock::Text>) {
                  return !b.text.empty();
                } else if constexpr (std::is_same_v<B, ContentBlock::Thinking>) {
                  // Unsigned reasoning cannot be verified by the API, so it is not sent back.
                  return b.signature.has_value();
                } else {
                  // Redacted reasoning and tool uses go back whatever they hold. Other kinds, such
                  // as an image or a tool result inside an assistant message, are left out.
                  return std::is_same_v<B, ContentBlock::RedactedThinking> ||
                         std::is_same_v<B, ContentBlock::ToolUse>;
                }
              },
              block.value);
          if (sent) assistant.blocks.push_back(&block);
        }
        if (!assistant.blocks.empty()) out.push_back(std::move(assistant));
        break;
      }
      case Role::tool:
        for (const ContentBlock& block : message.content) {
          if (!std::holds_alternative<ContentBlock::ToolResult>(block.value)) continue;
          // The API wants the results of one turn's calls in one user message.
          if (out.empty() || out.back().assistant) out.emplace_back();
          out.back().blocks.push_back(&block);
          break;  // only the first result of a tool message is sent
        }
        break;
    }
  }
  return out;
}

void write_string_member(json::Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

void write_content(json::Writer& w, const ContentBlock* block) {
  w.begin_object();
  if (block == nullptr) {
    write_string_member(w, "type", "text");
    write_string_member(w, "text", "");
    w.end_object();
    return;
  }
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          write_string_member(w, "type", "text");
          write_string_member(w, "text", b.text);
        } else if constexpr (std::is_same_v<B, ContentBlock::Thinking>) {
          write_string_member(w, "type", "thinking");
          write_string_member(w, "thinking", b.thinking);
          // outgoing_messages lets unsigned thinking through nowhere, so for blocks it picked the
          // fallback is not used.
          write_string_member(w, "signature", b.signature.value_or(""));
        } else if constexpr (std::is_same_v<B, ContentBlock::RedactedThinking>) {
          write_string_member(w, "type", "redacted_thinking");
          write_string_member(w, "data", b.data);
        } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
          write_string_member(w, "type", "image");
          w.key("source");
          w.begin_object();
          write_string_member(w, "type", "base64");
          write_string_member(w, "media_type", b.mime_type);
          write_string_member(w, "data", b.data);
          w.end_object();
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
          write_string_member(w, "type", "tool_use");
          write_string_member(w, "id", b.id);
          write_string_member(w, "name", b.name);
          w.key("input");
          w.value(tool_input_object(b.arguments));
        } else {
          // A new kind of content block stops the build here until it gets a branch of its own,
          // instead of being written as a tool result.
          static_assert(std::is_same_v<B, ContentBlock::ToolResult>);
          write_string_member(w, "type", "tool_result");
          write_string_member(w, "tool_use_id", b.tool_call_id);
          write_string_member(w, "content", b.content);
          if (b.is_error) {
            w.key("is_error");
            w.boolean(true);
          }
        }
      },
      block->value);
  w.end_object();
}

}  // namespace

std::string anthropic_request_body(std::string_view model, std::uint32_t max_tokens,
                                   bool thinking_enabled, const ChatRequest& request) {
  // Both spans are used within this call, while the caller's `request` is alive; the block
  // pointers collected below rest on the same lifetime.
  const std::span<const SharedMessage> messages = request.messages;
  const std::span<const ToolDefinition> tools = request.tool_list();
  std::string out;
  json::Writer w(out, json::Style::compact);
  w.begin_object();
  write_string_member(w, "model", model);
  w.key("max_tokens");
  w.unsigned_integer(max_tokens);
  w.key("stream");
  w.boolean(true);
  if (std::string system = system_text(messages); !system.empty())
    write_string_member(w, "system", system);
  w.key("messages");
  w.begin_array();
  for (const OutgoingMessage& message : outgoing_messages(messages)) {
    w.begin_object();
    write_string_member(w, "role", message.assistant ? "assistant" : "user");
    w.key("content");
    w.begin_array();
    for (const ContentBlock* block : message.blocks) write_content(w, block);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  if (!tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const ToolDefinition& tool : tools) {
      w.begin_object();
      write_string_member(w, "name", tool.name);
      write_string_member(w, "description", tool.description);
      w.key("input_schema");
      w.value(tool.parameters);
      w.end_object();
    }
    w.end_array();
  }
  if (thinking_enabled) {
    w.key("thinking");
    w.begin_object();
    write_string_member(w, "type", "adaptive");
    write_string_member(w, "display", "summarized");
    w.end_object();
  }
  w.end_object();
  return out;
}

// The endpoint is joined once, here, and reused by each call: a base ending in "/v1/" gives a URL
// ending in "/v1/messages". The other options are moved or copied from separate fields, so the
// order of initialization does not matter to them.
AnthropicProvider::AnthropicProvider(AnthropicOptions options)
    : url_(fmt::format("{}/messages", without_trailing_slashes(options.api_base))),
      api_key_(std::move(options.api_key)),
      model_(std::move(options.model)),
      max_tokens_(options.max_tokens),
      thinking_enabled_(options.thinking_enabled),
      client_(std::move(options.client)) {}

// Both parameters are taken by value, so the coroutine frame owns them across its suspensions. The
// members are reached through `this`, which the frame does not keep alive.
asio::awaitable<Result<LlmResponse>> AnthropicProvider::chat_stream(
    ChatRequest request, EventSender events) {
  std::string body = anthropic_request_body(model_, max_tokens_, thinking_enabled_, request);
  http::HeaderList headers{{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
  auto response = co_await post_json(client_, url_, std::move(headers), std::move(body));
  if (!response) co_return std::unexpected(std::move(response.error()));

  // Read payloads until message_stop; what follows it is never read.
  http::SseReader reader(std::move(*response), MAX_SSE_LINE_BYTES);
  // Local to the call, so concurrent calls on one provider never mix their blocks or token counts.
  AnthropicStreamState state;
  while (true) {
    auto payload = co_await reader.next_data();
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // The body has ended. This is not judged here: leaving the loop without a message_stop makes
    // finish return the incomplete-response error.
    if (!*payload) break;
    auto step = state.apply(**payload, events);
    // Deltas already sent through `events` stay sent when a later payload fails the call, so a
    // listener may have seen text that no response will contain.
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == StreamStep::complete) break;
  }
  // finish takes the state as an rvalue because it moves the gathered strings out; the state is
  // not usable afterwards.
  co_return std::move(state).finish();
}

}  // namespace tarnwick::llm
