// The six built-in provider presets, in the order the first-run
// configuration writes them and `list_known_providers` lists them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::dispatch {

struct KnownProvider {
  std::string_view name;  // the key of its [providers.<name>] table
  std::string_view display_name;
  std::string_view description;
  std::string_view api_base;  // no trailing "/"
  std::string_view default_model;
  std::vector<std::string_view> models;
  std::optional<std::string_view> env_var;  // none for keyless local servers
  bool active;  // written as an active table by the first run
};

std::span<const KnownProvider> known_providers();

}  // namespace tarnwick::dispatch
