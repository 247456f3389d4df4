/*
 * Neither operation is a coroutine of its own: each moves its arguments on and returns the
 * awaitable of `inner_`, whose dialect the constructor fixes as Compatible.
 */
#include "llm/openai_compatible.hpp"

namespace tarnwick::llm {

OpenAiCompatibleProvider::OpenAiCompatibleProvider(OpenAiCompatibleOptions options)
    : inner_(std::move(options), OpenAiProvider::Dialect::Compatible) {}

asio::awaitable<Result<LlmResponse>> OpenAiCompatibleProvider::chat(
    ChatRequest request) {
  return inner_.chat(std::move(request));
}

asio::awaitable<Result<LlmResponse>> OpenAiCompatibleProvider::chat_stream(
    ChatRequest request, EventSender events) {
  return inner_.chat_stream(std::move(request), std::move(events));
}

}  // namespace tarnwick::llm
