#include "llm/openai_compatible.hpp"

namespace tarnwick::llm {

OpenAiCompatibleProvider::OpenAiCompatibleProvider(OpenAiCompatibleOptions options)
    : inner_(std::move(options), OpenAiProvider::Dialect::Compatible) {}

asio::awaitable<Result<LlmResponse>> OpenAiCompatibleProvider::chat(
    std::span<const Message> messages, std::span<const ToolDefinition> tools) {
  return inner_.chat(messages, tools);
}

asio::awaitable<Result<LlmResponse>> OpenAiCompatibleProvider::chat_stream(
    std::span<const Message> messages, std::span<const ToolDefinition> tools, EventSender events) {
  return inner_.chat_stream(messages, tools, std::move(events));
}

}  // namespace tarnwick::llm
