/*
 * Holds the provider presets as compile-time constants and hands them out as a read-only view.
 * Each entry's model list is a span over one of the arrays above the table, so no list is copied,
 * and the view stays valid for the whole run.
 */
#include "commands/provider_catalogue.hpp"

#include <array>

namespace tarnwick::commands {
namespace {

// The length is part of each array's type: a surplus model does not compile, while a missing one
// leaves an empty name at the end, so change the count with the list.
constexpr std::array<std::string_view, 3> kAnthropicModels{"claude-sonnet-4-6", "claude-opus-4-7",
                                                           "claude-haiku-4-5-20251001"};
constexpr std::array<std::string_view, 3> kOpenAiModels{"gpt-4o", "gpt-4-turbo", "gpt-3.5-turbo"};
constexpr std::array<std::string_view, 1> kGeminiModels{"gemini-3.8-flash"};
constexpr std::array<std::string_view, 3> kOllamaModels{"llama3", "mistral", "codellama"};
constexpr std::array<std::string_view, 3> kZaiModels{"glm-4.6", "glm-4.5", "glm-4.5-air"};
constexpr std::array<std::string_view, 2> kDeepSeekModels{"deepseek-chat", "deepseek-reasoner"};

// Each default_model repeats the first name in its own model list, so edit both together. The
// trailing true sets first_run_active, which the other entries leave false.
constexpr std::array kCatalogue{
    KnownProvider{"anthropic", "Anthropic", "Claude models", "https://api.anthropic.com/v1",
                  "claude-sonnet-4-6", kAnthropicModels, "ANTHROPIC_API_KEY", true},
    KnownProvider{"openai", "OpenAI", "GPT models", "https://api.openai.com/v1", "gpt-4o",
                  kOpenAiModels, "OPENAI_API_KEY"},
    KnownProvider{"gemini", "Google Gemini", "Gemini models",
                  "https://generativelanguage.googleapis.com/v1beta", "gemini-3.8-flash",
                  kGeminiModels, "GEMINI_API_KEY"},
    // A local server needs no key.
    KnownProvider{"ollama", "Ollama", "Local models \u2014 no API key required",
                  "http://localhost:11434/v1", "llama3", kOllamaModels, std::nullopt},
    KnownProvider{"zai", "Z.ai", "GLM models", "https://api.z.ai/api/paas/v4", "glm-4.6",
                  kZaiModels, "ZAI_API_KEY"},
    KnownProvider{"deepseek", "DeepSeek", "DeepSeek models", "https://api.deepseek.com/v1",
                  "deepseek-chat", kDeepSeekModels, "DEEPSEEK_API_KEY"},
};

}  // namespace

std::span<const KnownProvider> known_providers() { return kCatalogue; }

}  // namespace tarnwick::commands
