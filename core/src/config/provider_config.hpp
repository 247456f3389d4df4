// ProviderConfig: one `[providers.<name>]` entry of config.toml, and the
// checks and key lookup that come before a client is built from it.
//
// The reader (app_config.hpp) stores what the file says and checks only the
// form of each value; `validate` judges the relations between keys when the
// provider is used. An entry is a plain value: it owns its texts and is
// copied whole wherever it is handed on.
//
// The API key is a secret. Nothing here puts it into an error text, and the
// debug form (operator<<) says only whether a key is set.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/core_error.hpp"

namespace tarnwick {

// The API a provider speaks. Declaration order is the order of the names in
// messages: "openai", "anthropic", "gemini", "openai_compatible".
enum class ProviderKind : std::uint8_t { OpenAi, Anthropic, Gemini, OpenAiCompatible };

// Whether the model is asked to reason before answering: "adaptive", "off".
enum class ThinkingMode : std::uint8_t { Adaptive, Off };

// The names as config.toml writes them; exact and case-sensitive both ways.
std::string_view provider_kind_name(ProviderKind kind);
std::optional<ProviderKind> provider_kind_from_name(std::string_view name);
std::string_view thinking_mode_name(ThinkingMode mode);
std::optional<ThinkingMode> thinking_mode_from_name(std::string_view name);

struct ProviderConfig {
  std::optional<ProviderKind> kind;  // absent: inferred from the provider's name
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;  // order as written; empty allows any model
  std::optional<std::string> env_var;
  std::optional<std::string> api_key;
  std::optional<std::uint64_t> timeout_secs;  // absent: 120 when a client is built
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  std::optional<ThinkingMode> thinking;

  // The first failed check, in this order, as ConfigError: an empty
  // api_base; an "http://" api_base while an effective key is set (a key
  // must never travel unencrypted; keyless local endpoints stay allowed); a
  // scheme other than "https://" or "http://" (case-sensitive); a zero
  // context_window; a non-empty `models` without `default_model`.
  Result<void> validate(std::string_view provider_name) const;

  // The variable named by `env_var` when it is set, valid UTF-8 and not blank
  // (returned untrimmed); else a non-empty `api_key`; else "". Reads the
  // environment on every call.
  std::string resolve_api_key() const;

  bool operator==(const ProviderConfig&) const = default;
};

// The configured kind; else by the name, exactly: "openai", "anthropic" and
// "gemini" name their kinds, and every other name (the empty one included)
// is openai_compatible.
ProviderKind infer_provider_kind(std::optional<ProviderKind> configured,
                                 std::string_view provider_name);

// Debug form; the key shows only as set or not set.
std::ostream& operator<<(std::ostream& out, const ProviderConfig& config);

}  // namespace tarnwick
