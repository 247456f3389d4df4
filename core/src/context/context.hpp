// The prompt context of a model call: the system message, the history fitted
// into the model's context window, and the cap on tool-result text.
//
// Sizes are bytes of text; a turn converts its context window to bytes
// through a bytes-per-token ratio it recalibrates from reported usage.
//
// Fitting reads a history of shared immutable messages and never changes
// it. It measures each message once, finds the cut from suffix sums and
// shares the kept messages with the request (pointers, not copies); only a
// repaired result, the system message and the one message that carries the
// omission note are new. A fit costs about one walk of the history.
//
// All functions are pure and reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "llm/provider.hpp"
#include "session/records.hpp"

namespace tarnwick::context {

struct PromptContext {
  std::vector<std::pair<std::string, std::string>> skills;  // (name, content), in order
  std::optional<std::string> identity;
};

struct ContextBudget {
  std::optional<std::uint64_t> context_window;  // tokens
  std::optional<std::uint64_t> override_bytes;  // set after a reported overflow
  std::uint64_t fixed_bytes = 0;                // system messages plus tool definitions
  double bytes_per_token = 4.0;

  static ContextBudget make(std::optional<std::uint64_t> context_window,
                            std::span<const Message> system_messages,
                            std::span<const llm::ToolDefinition> tools);

  // The byte budget of the history and fixed part; absent when unlimited.
  std::optional<std::uint64_t> byte_budget() const;
};

struct FittedRequest {
  // The system message (when there is one), then the kept history. Messages
  // of the history are the caller's own shared copies.
  std::vector<llm::SharedMessage> messages;
  std::uint64_t omitted = 0;
  bool current_turn_only = false;
  std::uint64_t estimated_bytes = 0;
};

inline constexpr std::size_t kToolOutputCap = 0x20000;

// 16 plus the bytes of every block's texts; an image counts 6000.
std::uint64_t message_size(const Message& message);

// The length of the tool definitions as one compact JSON array of
// {"type","function":{"name","description","parameters"}}.
std::uint64_t tool_definitions_bytes(std::span<const llm::ToolDefinition> tools);

// The system message (when the context calls for one) followed by copies of
// `messages`.
std::vector<Message> build_system_prompt(const PromptContext& context, std::span<const Message> messages);

// Repairs tool calls left without results, then drops the oldest turns that
// do not fit the budget, noting how many messages were dropped. `history`
// holds no null pointer.
FittedRequest fit_context_window(std::span<const llm::SharedMessage> history, const PromptContext* context,
                                 const ContextBudget& budget);

// Caps a tool-result text at kToolOutputCap bytes, cut on a character
// boundary, with a note of the kept and full lengths.
std::string truncate_tool_output(std::string text);

}  // namespace tarnwick::context
