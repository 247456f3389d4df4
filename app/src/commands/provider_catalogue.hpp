// The built-in catalogue of provider presets: what the settings page offers
// when the user adds a provider, and what the first-run config.toml template
// is written from.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::commands {

struct KnownProvider {
  std::string_view name;
  std::string_view display_name;
  std::string_view description;
  std::string_view api_base;
  std::string_view default_model;
  std::span<const std::string_view> models;
  std::optional<std::string_view> env_var;  // none: the service needs no key
  // Written as the active section of the first-run template (the others are
  // written commented out); not shown to the page.
  bool first_run_active = false;
};

// The six presets in the order the page lists them.
std::span<const KnownProvider> known_providers();

}  // namespace tarnwick::commands
