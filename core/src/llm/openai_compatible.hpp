// Kind "openai_compatible": any server that speaks chat completions (the
// Ollama, Z.ai and DeepSeek presets among them). It differs from kind
// "openai" only in the key of the output limit, "max_tokens" in place of
// "max_completion_tokens"; both operations pass through to an OpenAiProvider
// of the compatible dialect, whose contract and settings they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "llm/openai.hpp"
#include "llm/provider.hpp"
#include "http/http_client.hpp"

namespace tarnwick::llm {

using OpenAiCompatibleOptions = OpenAiOptions;

class OpenAiCompatibleProvider final : public LlmProvider {
 public:
  explicit OpenAiCompatibleProvider(OpenAiCompatibleOptions options);

  asio::awaitable<Result<LlmResponse>> chat(ChatRequest request) override;
  asio::awaitable<Result<LlmResponse>> chat_stream(ChatRequest request, EventSender events) override;

 private:
  OpenAiProvider inner_;
};

}  // namespace tarnwick::llm
