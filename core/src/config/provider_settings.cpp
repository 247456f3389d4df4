/*
 * Flattens one provider entry and the top-level iteration limit into a self-contained record,
 * filling in the defaults that the entry leaves open. The key is looked up during this step, so
 * two records made from the same configuration can differ when the environment has changed in
 * between.
 */
#include "config/provider_settings.hpp"

#include <fmt/format.h>

#include <ostream>

#include "config/app_config.hpp"

namespace tarnwick {

ProviderSettings resolve_provider_settings(const AppConfig& config, std::string_view provider_name,
                                           const ProviderConfig& entry, std::string model) {
  ProviderSettings settings;
  settings.kind = infer_provider_kind(entry.kind, provider_name);
  settings.name = provider_name;
  settings.api_base = entry.api_base;
  settings.api_key = entry.resolve_api_key();
  settings.model = std::move(model);
  settings.max_tokens = entry.max_tokens;
  settings.context_window = entry.context_window;
  settings.max_iterations = config.max_iterations;
  // Only an absent value becomes 120; a written 0 stays 0.
  settings.timeout_secs = entry.timeout_secs.value_or(kDefaultTimeoutSecs);
  // Reads settings.kind, so the kind must be settled first. With `thinking` absent, an entry named
  // "anthropic" without a kind gets true, and one configured as openai_compatible gets false.
  settings.thinking_enabled = entry.thinking ? *entry.thinking == ThinkingMode::Adaptive
                                             : settings.kind == ProviderKind::Anthropic;
  return settings;
}

std::ostream& operator<<(std::ostream& out, const ProviderSettings& s) {
  return out << fmt::format(
             "ProviderSettings {{ kind: {}, name: {:?}, api_base: {:?}, api_key: {}, model: {:?}, "
             "max_tokens: {}, "
             "context_window: {}, max_iterations: {}, timeout_secs: {}, thinking_enabled: {} }}",
             provider_kind_name(s.kind), s.name, s.api_base, s.api_key.empty() ? "none" : "set",
             s.model, s.max_tokens ? std::to_string(*s.max_tokens) : "none",
             s.context_window ? std::to_string(*s.context_window) : "none", s.max_iterations,
             s.timeout_secs, s.thinking_enabled);
}

}  // namespace tarnwick
