/*
 * Judges one provider entry, finds the API key it would use, settles its kind and prints it for
 * debugging. Validation and key lookup are tied together: the scheme check asks for the effective
 * key, so its result depends on the environment at the time of the call as well as on the entry.
 * Printing works from the stored fields alone and looks nothing up.
 */
#include "config/provider_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "config/config_schema.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick {

std::string_view provider_kind_name(ProviderKind kind) { return toml::enum_name(kind); }
std::optional<ProviderKind> provider_kind_from_name(std::string_view name) {
  return toml::enum_from_name<ProviderKind>(name);
}
std::string_view thinking_mode_name(ThinkingMode mode) { return toml::enum_name(mode); }
std::optional<ThinkingMode> thinking_mode_from_name(std::string_view name) {
  return toml::enum_from_name<ThinkingMode>(name);
}

Result<void> ProviderConfig::validate(std::string_view provider_name) const {
  if (api_base.empty()) {
    return std::unexpected(
        CoreError::config_error(fmt::format("Provider '{}' has an empty api_base", provider_name)));
  }
  if (api_base.starts_with("http://")) {
    // The resolved key counts, not just the `api_key` field: an entry without `api_key` still
    // fails here when its `env_var` names a variable holding a key. With that variable unset or
    // blank and no `api_key`, the same entry passes.
    if (!resolve_api_key().empty()) {
      return std::unexpected(
          CoreError::config_error(fmt::format("Provider '{}' api_base '{}' uses http:// but has an "
                                              "API key configured; credentials must not be "
                                              "sent over an unencrypted connection. Use https:// "
                                              "or drop the API key for keyless local endpoints",
                                              provider_name, api_base)));
    }
  } else if (!api_base.starts_with("https://")) {
    return std::unexpected(CoreError::config_error(
        fmt::format("Provider '{}' api_base '{}' must start with http:// or https://",
                    provider_name, api_base)));
  }
  // An absent context_window compares unequal to 0 and passes; only a written 0 is refused.
  if (context_window == std::uint64_t{0}) {
    return std::unexpected(CoreError::config_error(
        fmt::format("Provider '{}' context_window must be greater than 0", provider_name)));
  }
  // Names are compared whole and exactly: with models ["a-1"], a default_model of "a" fails. An
  // empty list skips the check.
  if (!models.empty() && std::ranges::find(models, default_model) == models.end()) {
    return std::unexpected(CoreError::config_error(
        fmt::format("Provider '{}' default_model '{}' is not listed in models: [{}]", provider_name,
                    default_model, fmt::join(models, ", "))));
  }
  return {};
}

std::string ProviderConfig::resolve_api_key() const {
  if (env_var) {
    const char* value = std::getenv(env_var->c_str());
    // An unusable variable falls through to `api_key` instead of failing. Trimming serves only the
    // blank test, so " k " comes back with its spaces. The return copies the text into a string,
    // so the result does not depend on the environment's own storage.
    if (value != nullptr && text::is_valid_utf8(value) && !text::trim(value).empty()) return value;
  }
  if (api_key && !api_key->empty()) return *api_key;
  return {};
}

// A configured kind wins over the name: "openai" configured as Gemini is Gemini, while "OpenAI"
// without a kind is OpenAiCompatible.
ProviderKind infer_provider_kind(std::optional<ProviderKind> configured,
                                 std::string_view provider_name) {
  if (configured) return *configured;
  if (provider_name == "openai") return ProviderKind::OpenAi;
  if (provider_name == "anthropic") return ProviderKind::Anthropic;
  if (provider_name == "gemini") return ProviderKind::Gemini;
  return ProviderKind::OpenAiCompatible;
}

std::ostream& operator<<(std::ostream& out, const ProviderConfig& config) {
  return out << fmt::format(
             "ProviderConfig {{ kind: {}, api_base: {:?}, default_model: {:?}, models: {}, "
             "env_var: {}, "
             "api_key: {}, timeout_secs: {}, max_tokens: {}, context_window: {}, thinking: {} }}",
             config.kind ? provider_kind_name(*config.kind) : "none", config.api_base,
             config.default_model, config.models,
             config.env_var ? fmt::format("{:?}", *config.env_var) : "none",
             config.api_key ? "set" : "none",
             config.timeout_secs ? std::to_string(*config.timeout_secs) : "none",
             config.max_tokens ? std::to_string(*config.max_tokens) : "none",
             config.context_window ? std::to_string(*config.context_window) : "none",
             config.thinking ? thinking_mode_name(*config.thinking) : "none");
}

}  // namespace tarnwick
