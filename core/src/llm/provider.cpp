#include "llm/provider.hpp"

namespace tarnwick::llm {

ChatRequest ChatRequest::copy_of(std::span<const Message> messages, std::span<const ToolDefinition> tools) {
  ChatRequest request;
  request.messages.reserve(messages.size());
  for (const Message& message : messages) request.messages.push_back(std::make_shared<const Message>(message));
  request.tools = std::make_shared<const std::vector<ToolDefinition>>(tools.begin(), tools.end());
  return request;
}

asio::awaitable<Result<LlmResponse>> LlmProvider::chat(ChatRequest request) {
  return chat_via_stream(*this, std::move(request));
}

asio::awaitable<Result<LlmResponse>> chat_via_stream(LlmProvider& provider, ChatRequest request) {
  // Dropping the receiver first makes every send fail at once, so the
  // client never queues text that nobody will read.
  auto [events, receiver] = runtime::unbounded_channel<StreamEvent>();
  { auto dropped = std::move(receiver); }
  co_return co_await provider.chat_stream(std::move(request), std::move(events));
}

}  // namespace tarnwick::llm
