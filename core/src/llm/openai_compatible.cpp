#include "llm/openai_compatible.hpp"

namespace tarnwick::llm {

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string api_base, std::string api_key,
                                                   std::string model,
                                                   std::optional<std::uint32_t> max_tokens,
                                                   std::shared_ptr<http::HttpClient> client)
    : inner_(std::move(api_base), std::move(api_key), std::move(model), max_tokens,
             std::move(client),
             /*compatible=*/true) {}

asio::awaitable<Result<LlmResponse>> OpenAiCompatibleProvider::chat(
    std::span<const Message> messages, std::span<const ToolDefinition> tools) {
  return inner_.chat(messages, tools);
}

asio::awaitable<Result<LlmResponse>> OpenAiCompatibleProvider::chat_stream(
    std::span<const Message> messages, std::span<const ToolDefinition> tools, EventSender events) {
  return inner_.chat_stream(messages, tools, std::move(events));
}

}  // namespace tarnwick::llm
