/*
 * Holds the preset table in one function-local static and hands it out as a read-only view, so
 * callers share the same rows and copy nothing.
 */
#include "dispatch/known_providers.hpp"

namespace tarnwick::dispatch {

// The view stays valid until static destruction at program exit, so callers may keep it or its
// string views.
std::span<const KnownProvider> known_providers() {
  // Built on the first call, safely even with several threads. In each row the default model is
  // also the first entry of the model list.
  static const KnownProvider kProviders[] = {
      {"anthropic", "Anthropic", "Claude models", "https://api.anthropic.com/v1", "claude-sonnet-4-6",
       {"claude-sonnet-4-6", "claude-opus-4-7", "claude-haiku-4-5-20251001"}, "ANTHROPIC_API_KEY", true},
      {"openai", "OpenAI", "GPT models", "https://api.openai.com/v1", "gpt-4o",
       {"gpt-4o", "gpt-4-turbo", "gpt-3.5-turbo"}, "OPENAI_API_KEY", false},
      {"gemini", "Google Gemini", "Gemini models", "https://generativelanguage.googleapis.com/v1beta",
       "gemini-3.8-flash", {"gemini-3.8-flash"}, "GEMINI_API_KEY", false},
      {"ollama", "Ollama", "Local models \u2014 no API key required", "http://localhost:11434/v1", "llama3",
       {"llama3", "mistral", "codellama"}, std::nullopt, false},
      {"zai", "Z.ai", "GLM models", "https://api.z.ai/api/paas/v4", "glm-4.6",
       {"glm-4.6", "glm-4.5", "glm-4.5-air"}, "ZAI_API_KEY", false},
      {"deepseek", "DeepSeek", "DeepSeek models", "https://api.deepseek.com/v1", "deepseek-chat",
       {"deepseek-chat", "deepseek-reasoner"}, "DEEPSEEK_API_KEY", false},
  };
  return kProviders;
}

}  // namespace tarnwick::dispatch
