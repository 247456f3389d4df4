/*
 * Moves the provider and model names between three shapes: the loaded configuration, the
 * ModelsInfo record and its JSON text. Writing builds the JSON straight from the record. Reading
 * checks the type of each member before using it, so a document of the wrong shape becomes an
 * error result naming the first fault and no half-filled record gets out.
 */
#include "config/models_info.hpp"

#include <fmt/format.h>

#include <optional>

#include "config/app_config.hpp"
#include "json/json.hpp"

namespace tarnwick {

namespace {

using nlohmann::ordered_json;

// The pointer leads into `object`, so it holds only while that value lives unchanged. Null stands
// alike for a non-object, a missing key and a value of another type.
const std::string* string_member(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// One item of another type rejects the whole array: ["a", 1] gives nullopt, while [] gives an
// empty list, which is valid.
std::optional<std::vector<std::string>> strings_member(const ordered_json& object,
                                                       std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const ordered_json& item : *found) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

CoreError bad_form(std::string what) {
  return json::to_core_error(json::JsonFailure(fmt::format("invalid ModelsInfo: {}", what)));
}

}  // namespace

ModelsInfo ModelsInfo::from_config(const AppConfig& config) {
  ModelsInfo info;
  info.default_provider = config.default_provider;
  for (const auto& [name, entry] : config.providers) {
    info.providers.emplace(name, ProviderModels{entry.default_model, entry.models});
  }
  return info;
}

nlohmann::ordered_json ModelsInfo::to_json() const {
  ordered_json providers_json = ordered_json::object();
  for (const auto& [name, entry] : providers) {
    providers_json[name] =
        ordered_json{{"default_model", entry.default_model}, {"models", entry.models}};
  }
  return ordered_json{{"default_provider", default_provider},
                      {"providers", std::move(providers_json)}};
}

Result<ModelsInfo> ModelsInfo::from_json(std::string_view text) {
  auto value = json::to_result(json::read_value(text));
  if (!value) return std::unexpected(std::move(value.error()));
  const std::string* default_provider = string_member(*value, "default_provider");
  if (default_provider == nullptr)
    return std::unexpected(bad_form("`default_provider` must be a string"));
  // `*value` is known to be an object here, because string_member gives null for anything else; a
  // text such as [] has already failed on `default_provider`.
  auto providers = value->find("providers");
  if (providers == value->end() || !providers->is_object()) {
    return std::unexpected(bad_form("`providers` must be an object"));
  }
  ModelsInfo info{*default_provider, {}};
  for (const auto& [name, entry] : providers->items()) {
    const std::string* default_model = string_member(entry, "default_model");
    auto models = strings_member(entry, "models");
    // An entry that is no object, such as 5, needs no check of its own: both helpers refuse it and
    // it gets this same message.
    if (default_model == nullptr || !models) {
      return std::unexpected(bad_form(fmt::format(
          "provider `{}` needs a string `default_model` and an array of strings `models`", name)));
    }
    info.providers.insert_or_assign(name, ProviderModels{*default_model, std::move(*models)});
  }
  return info;
}

}  // namespace tarnwick
