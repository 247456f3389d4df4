#include "llm/provider.hpp"

namespace tarnwick::llm {

asio::awaitable<Result<LlmResponse>> LlmProvider::chat(std::span<const Message> messages,
                                                       std::span<const ToolDefinition> tools) {
  return chat_via_stream(*this, messages, tools);
}

asio::awaitable<Result<LlmResponse>> chat_via_stream(LlmProvider& provider,
                                                     std::span<const Message> messages,
                                                     std::span<const ToolDefinition> tools) {
  // Dropping the receiver first makes every send fail at once, so the
  // client never queues text that nobody will read.
  auto [events, receiver] = runtime::unbounded_channel<StreamEvent>();
  { auto dropped = std::move(receiver); }
  co_return co_await provider.chat_stream(messages, tools, std::move(events));
}

}  // namespace tarnwick::llm
