// The provider interface: one model call, whatever API serves it, and the
// records that cross it.
//
// Every client (OpenAI chat completions, OpenAI-compatible, Gemini, Anthropic)
// and the retry wrapper implement LlmProvider. A call's failures are CoreError
// values returned as its result; no event marks a failure, and events already
// sent stay sent when the call later fails.
//
// Thread safety: a provider object is immutable once built (its settings and
// a shared HTTP client), so one shared handle may serve calls from several
// tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors/core_error.hpp"
#include "session/records.hpp"
#include "runtime/channel.hpp"
#include "tool_api/tool_definition.hpp"

namespace tarnwick::llm {

namespace asio = boost::asio;

// One tool offered to the model; built by the tools, read here.
using ToolDefinition = tools::ToolDefinition;

// One piece of streamed text. Tool calls, token counts and the stop reason
// never travel as events: they come only in the LlmResponse.
struct StreamEvent {
  struct TextDelta {
    std::string text;  // the next piece of the answer
    bool operator==(const TextDelta&) const = default;
  };
  struct ThinkingDelta {
    std::string text;  // the next piece of reasoning
    bool operator==(const ThinkingDelta&) const = default;
  };

  using Variant = std::variant<TextDelta, ThinkingDelta>;

  StreamEvent() = default;
  template <class Event>
  requires std::is_constructible_v<Variant, Event&&> &&
      (!std::is_same_v<std::remove_cvref_t<Event>, StreamEvent>)StreamEvent(Event&& event)
      : value(std::forward<Event>(event)) {}  // NOLINT: implicit by design

  bool operator==(const StreamEvent&) const = default;

  Variant value;
};

// The sending end of a call's event channel. A send never waits; a send that
// fails because the receiver is gone is ignored by every client.
using EventSender = runtime::Sender<StreamEvent>;

// Why a reply ended. `Other` carries the provider's value as text (verbatim
// from the OpenAI and Anthropic clients, lower-cased by the Gemini client).
class StopReason {
 public:
  enum class Kind : std::uint8_t { EndTurn, ToolUse, MaxTokens, Refusal, PauseTurn, Other };

  static StopReason end_turn() { return StopReason(Kind::EndTurn); }
  static StopReason tool_use() { return StopReason(Kind::ToolUse); }
  // The output-token limit or the context window was reached.
  static StopReason max_tokens() { return StopReason(Kind::MaxTokens); }
  static StopReason refusal() { return StopReason(Kind::Refusal); }
  static StopReason pause_turn() { return StopReason(Kind::PauseTurn); }
  static StopReason other(std::string value) { return StopReason(Kind::Other, std::move(value)); }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The provider's value for Other; empty for every other kind.
  const std::string& text() const { return text_; }

  bool operator==(const StopReason&) const = default;

 private:
  explicit StopReason(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The result of one model call.
struct LlmResponse {
  // Role assistant; the complete reply, including every piece also streamed
  // as an event, in the block order its client documents.
  Message message{Role::assistant, {}};
  std::optional<Usage> usage;             // absent when the provider reported none
  std::optional<StopReason> stop_reason;  // absent when the provider reported none

  bool operator==(const LlmResponse&) const = default;
};

// A message as model calls hold it: immutable and shared, so the turn's
// history, every fit of it and every call in flight hold the same copy.
using SharedMessage = std::shared_ptr<const Message>;

// What one model call sends. A call owns its request; the messages and the
// tool list inside are shared immutably, so copying a request (a retry, a
// call spawned into a task group) copies pointers, never messages, and
// nothing a call reads can change or vanish while it is suspended.
struct ChatRequest {
  std::vector<SharedMessage> messages;  // in order; none null
  // The tools offered; null offers none, as an empty list does.
  std::shared_ptr<const std::vector<ToolDefinition>> tools;

  // A request holding fresh shared copies of `messages` and `tools`.
  static ChatRequest copy_of(std::span<const Message> messages, std::span<const ToolDefinition> tools = {});

  std::span<const ToolDefinition> tool_list() const {
    return tools ? std::span<const ToolDefinition>(*tools) : std::span<const ToolDefinition>();
  }
};

// One model API behind a shared handle.
//
// A call takes its request by value and keeps it until it completes, so the
// caller may drop its own copy at once. A call that is destroyed before
// completing (cancelled) releases its HTTP request and drops its event sender.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // One model call returning only the final response. The default is
  // chat_via_stream: the same request as chat_stream with nobody listening.
  virtual asio::awaitable<Result<LlmResponse>> chat(ChatRequest request);

  // One model call that sends a StreamEvent for every piece of answer or
  // reasoning text as it arrives, in arrival order, and completes with the
  // response chat would give. The call never closes the channel itself; its
  // copy of `events` is dropped when it completes.
  virtual asio::awaitable<Result<LlmResponse>> chat_stream(ChatRequest request, EventSender events) = 0;
};

// `provider.chat_stream` over a channel whose receiver is already gone, so
// the client runs to the end of the reply with every event dropped.
// `provider` must outlive the call (it does when the caller holds a handle).
asio::awaitable<Result<LlmResponse>> chat_via_stream(LlmProvider& provider, ChatRequest request);

}  // namespace tarnwick::llm
