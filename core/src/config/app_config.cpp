/*
 * Turns config.toml into an AppConfig and answers lookups on it. Loading is one chain: pick the
 * path, read the text, parse it, hand back the configuration; the first error stops the chain and
 * goes to the caller. Both resolve functions go through find_provider, validate the entry and end
 * in resolve_provider_settings, differing in the model they pass. Nothing is cached between calls.
 */
#include "config/app_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "config/config_dir.hpp"
#include "config/config_schema.hpp"
#include "config/toml_report.hpp"
#include "config/user_files.hpp"
#include "platform/files.hpp"
#include "text/path_components.hpp"
#include "toml/writer.hpp"

namespace tarnwick {

namespace {

// Works on the text of the two paths, so neither has to exist, which matters because the caller
// asks about a missing file.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return text::path_components(a.native()) == text::path_components(b.native());
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

Result<std::string> read_config_file(const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  // Only a missing file gets the friendlier message below; success and every other failure pass
  // through unchanged.
  if (text || !platform::is_not_found(text.error())) return text;
  // Computed afresh: the hint only helps when the user can run the command
  // that creates the file where the program looks for it.
  auto default_path = default_config_path();
  // When the default path can't be determined, the hint is left out and the missing file is still
  // what gets reported.
  std::string_view hint =
      default_path && same_path(*default_path, path) ? " Run `tarnwick init` to create one." : "";
  return std::unexpected(
      CoreError::config_error(fmt::format("Config file not found at {}.{}", path.native(), hint)));
}

Result<std::filesystem::path> AppConfig::data_directory(const std::filesystem::path& config_path) const {
  std::filesystem::path config_folder = config_path.parent_path();
  if (config_folder.empty()) config_folder = ".";
  if (!data_dir) return config_folder;
  const std::string& written = data_dir->native();
  // Only the user's own home is expanded: "~bob/x" fails both tests and ends up as a relative path
  // under the config folder.
  if (written == "~" || written.starts_with("~/")) {
    auto home = home_dir();
    if (!home) return home;
    // "~//x" is x under the home too, never the root's x.
    const std::filesystem::path rest = std::filesystem::path(written.substr(1)).relative_path();
    // "~/notes" becomes "/notes", then "notes", giving home/notes. For "~" and "~/" nothing is
    // left, and joining an empty path would add a trailing slash to the home directory.
    return rest.empty() ? *home : *home / rest;
  }
  if (data_dir->is_relative()) return config_folder / *data_dir;
  return *data_dir;
}

Result<AppConfig> AppConfig::load(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path target;
  if (path) {
    target = *path;
  } else {
    auto default_path = default_config_path();
    if (!default_path) return std::unexpected(std::move(default_path.error()));
    target = std::move(*default_path);
  }
  auto text = read_config_file(target);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = from_toml_str(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->config);
}

Result<ParsedConfig> AppConfig::from_toml_str(std::string_view text) {
  ParsedConfig parsed;
  auto config = toml::read<AppConfig>(text, &parsed.ignored_keys);
  if (!config) return std::unexpected(config::config_toml_error(std::move(config.error()), text));
  parsed.config = std::move(*config);
  return parsed;
}

Result<std::string> AppConfig::to_toml_str() const {
  auto text = toml::write(*this);
  if (!text) return std::unexpected(toml::to_core_error(std::move(text.error())));
  return std::move(*text);
}

// The pointer is good only while this AppConfig lives and keeps the entry; a copy of the
// configuration has entries of its own.
Result<const ProviderConfig*> AppConfig::find_provider(std::string_view name) const {
  if (auto found = providers.find(std::string(name)); found != providers.end())
    return &found->second;
  std::vector<std::string> names;
  for (const auto& [configured, entry] : providers) names.push_back(configured);
  return std::unexpected(CoreError::config_error(fmt::format(
      "Provider '{}' not found in config. Available providers: {}", name, joined(names))));
}

Result<ProviderSettings> AppConfig::resolve_provider(std::string_view name) const {
  auto entry = find_provider(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto valid = (*entry)->validate(name); !valid)
    return std::unexpected(std::move(valid.error()));
  // The default model is passed on without being looked for in `models` here, unlike the model in
  // resolve_provider_model.
  return resolve_provider_settings(*this, name, **entry, (*entry)->default_model);
}

Result<ProviderSettings> AppConfig::resolve_provider_model(std::string_view name,
                                                           std::string_view model) const {
  auto entry = find_provider(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const ProviderConfig& config = **entry;
  if (auto valid = config.validate(name); !valid) return std::unexpected(std::move(valid.error()));
  // The match is exact. With models "a" and "b", asking for "c" fails and lists [a, b]; with an
  // empty list any name passes.
  if (!config.models.empty() && std::ranges::find(config.models, model) == config.models.end()) {
    return std::unexpected(CoreError::config_error(
        fmt::format("Model '{}' is not allowed for provider '{}'. Allowed models: [{}]", model,
                    name, joined(config.models))));
  }
  return resolve_provider_settings(*this, name, config, std::string(model));
}

}  // namespace tarnwick
