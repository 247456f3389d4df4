// The turn loop: one user prompt becomes one turn of model calls and tool
// calls, reported event by event to a sink.
//
// The loop owns no storage and no transport. Everything it produces leaves
// through the AgentEventSink; the history it extends belongs to its caller.
// The prompt driver and delegate_task run the same loop with different sinks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/provider_settings.hpp"
#include "context/context.hpp"
#include "errors/core_error.hpp"
#include "llm/provider.hpp"
#include "session/records.hpp"
#include "tool_api/tool.hpp"
#include "tool_api/tool_executor.hpp"

namespace tarnwick::agent {

// What the loop reports, one value per occurrence, in this declared order.
struct AgentEvent {
  struct IterationStarted {
    std::uint64_t iteration = 0;  // counting from 1
    bool operator==(const IterationStarted&) const = default;
  };
  struct ToolCallStarted {
    std::string id;
    std::string name;
    std::string arguments;  // exactly as the model produced them
    bool operator==(const ToolCallStarted&) const = default;
  };
  struct ToolCallFinished {
    std::string id;
    std::string name;
    std::string content;  // the text that goes into the tool_result block
    bool is_error = false;
    bool operator==(const ToolCallFinished&) const = default;
  };
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct ThinkingDelta {
    std::string text;
    bool operator==(const ThinkingDelta&) const = default;
  };
  struct UsageUpdated {
    Usage usage;
    bool operator==(const UsageUpdated&) const = default;
  };
  struct ContextTrimmed {
    std::uint64_t omitted = 0;
    bool operator==(const ContextTrimmed&) const = default;
  };
  struct TurnFinished {
    std::string text;
    std::uint64_t iterations = 0;
    bool operator==(const TurnFinished&) const = default;
  };
  struct MessageAdded {
    // The turn's own copy, shared rather than copied again (a streamed reply
    // can be large); never null.
    llm::SharedMessage message;
    bool operator==(const MessageAdded& other) const { return *message == *other.message; }
  };

  using Variant = std::variant<IterationStarted, ToolCallStarted, ToolCallFinished, TextDelta, ThinkingDelta,
                               UsageUpdated, ContextTrimmed, TurnFinished, MessageAdded>;

  AgentEvent() = default;
  template <class Event>
    requires std::is_constructible_v<Variant, Event&&> && (!std::is_same_v<std::remove_cvref_t<Event>, AgentEvent>)
  AgentEvent(Event&& event) : value(std::forward<Event>(event)) {}  // NOLINT: implicit by design
  // The event built in place from `args`: a streamed delta's text is moved
  // once, straight into the event.
  template <class Event, class... Args>
  explicit AgentEvent(std::in_place_type_t<Event> type, Args&&... args) : value(type, std::forward<Args>(args)...) {}

  bool operator==(const AgentEvent&) const = default;

  Variant value;
};

// Receives a turn's events. Its calls come from the turn's task only, one
// at a time, and must not wait for anything.
class AgentEventSink {
 public:
  virtual ~AgentEventSink() = default;
  virtual void emit(AgentEvent event) = 0;
  // A streamed delta, as TextDelta or ThinkingDelta (when `thinking`) would
  // carry it; the sink may take the text. A reply streams thousands: a sink
  // that can use the text where it lies overrides this. The default emits
  // the event.
  virtual void emit_delta(std::string& text, bool thinking);
  // The model stream has nothing more ready for now: whatever the sink holds
  // back should go on its way.
  virtual void flush() {}
};

// The sink of sub-agent turns: every event is dropped.
class DiscardingSink final : public AgentEventSink {
 public:
  void emit(AgentEvent) override {}
};

// Why a turn that did not fail ended.
enum class TurnStop : std::uint8_t { EndTurn, MaxIterations, MaxTokens, Refusal, Cancelled, EmptyResponse };

struct TurnOutcome {
  std::optional<Usage> usage;  // of the last reply that reported any
  std::string text;            // the last non-empty answer of a reply without tool calls
  std::uint64_t iterations = 0;
  TurnStop stop = TurnStop::MaxIterations;

  bool operator==(const TurnOutcome&) const = default;
};

// Runs one turn. Its frame owns what it is given: the settings and the tool
// context are copies; the sink and the history are shared with the caller,
// who reads the history afterwards (also after cancelling the turn): it
// already ends with the new user message and is only appended to, on the
// turn's task. The provider and executor are shared.
// Cancellation arrives only through `tool_context.cancel`; a cancelled turn
// completes with TurnStop::Cancelled, not an error. Tool calls are checked
// with `tool_context.gate`; without a gate every valid call is refused.
boost::asio::awaitable<Result<TurnOutcome>> run_agent_turn(std::shared_ptr<AgentEventSink> sink,
                                                           std::shared_ptr<llm::LlmProvider> provider,
                                                           tools::ToolExecutorPtr executor, ProviderSettings settings,
                                                           std::shared_ptr<std::vector<Message>> history,
                                                           tools::ToolContext tool_context,
                                                           std::optional<context::PromptContext> prompt_context);

}  // namespace tarnwick::agent
