/*
 * Picks the settings for a model, finds or builds the HTTP client for their time-out, and puts
 * both into a client of the right kind behind a RetryProvider. The settings from resolve_model
 * carry what the later steps read: timeout_secs is the key into HttpClientMap, and kind selects
 * the client class. rebuild_client_if_changed runs those last two steps again when a session moves
 * to new settings. The map's table of clients is the state shared between sessions, and lookups
 * and inserts hold its mutex.
 */
#include "llm/factory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai.hpp"
#include "llm/openai_compatible.hpp"
#include "llm/retry.hpp"

namespace tarnwick::llm {
namespace {

// The Anthropic client's output limit when the entry sets none: the API
// requires one.
constexpr std::uint32_t kAnthropicDefaultMaxTokens = 16000;

// Time-outs are kept in steady-clock nanoseconds added to "now"; a century
// keeps any configured value from overflowing and is "never" in practice.
constexpr std::uint64_t kLongestTimeoutSecs = 100ULL * 365 * 24 * 3600;

}  // namespace

Result<ProviderSettings> resolve_model(const AppConfig& config,
                                       std::optional<std::string_view> model) {
  if (!model) return config.resolve_provider(config.default_provider);
  // std::map walks the names in ascending byte order.
  for (const auto& [name, entry] : config.providers) {
    // The first provider that lists the model decides: if "a" and "b" both list it, "a" is used,
    // and when "a" fails validation its error is returned without trying "b".
    if (std::ranges::find(entry.models, *model) == entry.models.end()) continue;
    if (auto valid = entry.validate(name); !valid) return std::unexpected(std::move(valid.error()));
    return resolve_provider_settings(config, name, entry, std::string(*model));
  }
  return std::unexpected(CoreError::config_error(fmt::format(
      "Model '{}' not found in any provider. Check the [providers] section in your config file.",
      *model)));
}

Result<std::shared_ptr<http::HttpClient>> HttpClientMap::get(std::uint64_t timeout_secs) {
  std::lock_guard lock(mutex_);
  if (auto found = clients_.find(timeout_secs); found != clients_.end()) return found->second;
  // The cap is 3,153,600,000 seconds, about 3.15e18 nanoseconds, which fits a signed 64-bit count
  // (about 9.22e18) with room for the current time. The map key stays the uncapped value.
  const std::chrono::seconds timeout(std::min(timeout_secs, kLongestTimeoutSecs));
  http::HttpClientOptions options;
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  auto client = http::HttpClient::create(executor_, options);
  // Returning before the emplace leaves no entry behind, so the next call for this time-out tries
  // to build again.
  if (!client) {
    return std::unexpected(
        CoreError::other(fmt::format("failed to build HTTP client: {}", client.error().display())));
  }
  clients_.emplace(timeout_secs, *client);
  return *client;
}

std::size_t HttpClientMap::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::shared_ptr<LlmProvider> build_provider_client(const ProviderSettings& s,
                                                   std::shared_ptr<http::HttpClient> client) {
  // One case runs per call, so client is moved once. A new ProviderKind needs a case of its own
  // here, or inner is still null when it is wrapped below.
  std::shared_ptr<LlmProvider> inner;
  switch (s.kind) {
    case ProviderKind::OpenAi:
      inner = std::make_shared<OpenAiProvider>(OpenAiOptions{.api_base = s.api_base,
                                                             .api_key = s.api_key,
                                                             .model = s.model,
                                                             .max_tokens = s.max_tokens,
                                                             .client = std::move(client)});
      break;
    case ProviderKind::OpenAiCompatible:
      inner = std::make_shared<OpenAiCompatibleProvider>(
          OpenAiCompatibleOptions{.api_base = s.api_base,
                                  .api_key = s.api_key,
                                  .model = s.model,
                                  .max_tokens = s.max_tokens,
                                  .client = std::move(client)});
      break;
    case ProviderKind::Anthropic:
      // The one kind whose limit is filled in here; the others are handed the optional as it is,
      // unset included.
      inner = std::make_shared<AnthropicProvider>(
          AnthropicOptions{.api_base = s.api_base,
                           .api_key = s.api_key,
                           .model = s.model,
                           .max_tokens = s.max_tokens.value_or(kAnthropicDefaultMaxTokens),
                           .thinking_enabled = s.thinking_enabled,
                           .client = std::move(client)});
      break;
    case ProviderKind::Gemini:
      inner = std::make_shared<GeminiProvider>(GeminiOptions{.api_base = s.api_base,
                                                             .api_key = s.api_key,
                                                             .model = s.model,
                                                             .max_tokens = s.max_tokens,
                                                             .client = std::move(client)});
      break;
  }
  return std::make_shared<RetryProvider>(std::move(inner));
}

Result<std::optional<std::shared_ptr<LlmProvider>>> rebuild_client_if_changed(
    const ProviderSettings& current, const ProviderSettings& next, HttpClientMap& clients) {
  // Decided before the map is touched, so an unchanged pair builds nothing. A different
  // timeout_secs alone still gives nullopt.
  if (current.name == next.name && current.model == next.model) return std::nullopt;
  auto client = clients.get(next.timeout_secs);
  if (!client) return std::unexpected(std::move(client.error()));
  // The moved pointer is this call's own copy; the map keeps its entry, so two providers with the
  // same time-out share one HTTP client.
  return build_provider_client(next, std::move(*client));
}

}  // namespace tarnwick::llm
