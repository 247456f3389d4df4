// ModelsInfo: what a client may offer the user to choose from, the default
// provider and every provider's models, by name only (no kind, base URL, key
// or limits). The same record travels to the page by every road, in the
// JSON form below.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/core_error.hpp"

namespace tarnwick {

struct AppConfig;  // config/app_config.hpp

struct ProviderModels {
  std::string default_model;
  std::vector<std::string> models;  // as configured; may be empty

  bool operator==(const ProviderModels&) const = default;
};

struct ModelsInfo {
  std::string default_provider;                     // copied as written, not checked
  std::map<std::string, ProviderModels> providers;  // ascending by name

  // Copies the names out of the configuration; cannot fail.
  static ModelsInfo from_config(const AppConfig& config);

  // {"default_provider": ..., "providers": {name: {"default_model": ...,
  // "models": [...]}}}, keys in that order, providers by name.
  nlohmann::ordered_json to_json() const;
  // The same form read back; unknown keys are ignored, providers end up
  // ordered by name whatever their order in the text. JsonError for text
  // that is not JSON or does not have this form.
  static Result<ModelsInfo> from_json(std::string_view text);

  bool operator==(const ModelsInfo&) const = default;
};

}  // namespace tarnwick
