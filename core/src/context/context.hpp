// The prompt context of a model call: the system message, the history fitted
// into the model's context window, and the cap on tool-result text.
//
// Sizes are bytes of text; a turn converts its context window to bytes
// through a bytes-per-token ratio it recalibrates from reported usage.
//
// Fitting reads the history and never changes it. It measures each message
// once, finds the cut from suffix sums and copies only what it sends, so a
// fit costs one walk of the history plus the copy of the kept part.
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
  std::vector<Message> messages;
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
// do not fit the budget, noting how many messages were dropped.
FittedRequest fit_context_window(std::span<const Message> history, const PromptContext* context,
                                 const ContextBudget& budget);

// Caps a tool-result text at kToolOutputCap bytes, cut on a character
// boundary, with a note of the kept and full lengths.
std::string truncate_tool_output(std::string text);

}  // namespace tarnwick::context
