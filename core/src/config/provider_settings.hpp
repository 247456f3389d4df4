// ProviderSettings: one provider entry resolved for building a client.
//
// It copies what it needs out of the configuration, so it lives on its own;
// whoever holds a client keeps the settings it was built from and compares
// them (operator==) to tell whether a rebuild is due. It holds the effective
// API key: the debug form (operator<<) never shows it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "config/provider_config.hpp"

namespace tarnwick {

struct AppConfig;  // config/app_config.hpp

inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;

struct ProviderSettings {
  ProviderKind kind = ProviderKind::OpenAiCompatible;  // configured, else inferred from `name`
  std::string name;
  std::string api_base;
  std::string api_key;  // effective key; may be empty
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  std::uint64_t max_iterations = 10;  // the configuration's top-level limit
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  // `thinking` adaptive: true, off: false; absent: true exactly for anthropic.
  bool thinking_enabled = false;

  bool operator==(const ProviderSettings&) const = default;
};

// Fills the settings from the entry for `model`; checks nothing and cannot
// fail (validation is the caller's step before it).
ProviderSettings resolve_provider_settings(const AppConfig& config, std::string_view provider_name,
                                           const ProviderConfig& entry, std::string model);

// Debug form; the key shows only as set or not set.
std::ostream& operator<<(std::ostream& out, const ProviderSettings& settings);

}  // namespace tarnwick
