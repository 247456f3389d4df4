/*
 * Moves the configuration between disk and model, turning each lower layer's error into answer
 * text through failure_text. Reading goes from text through the parser to the model; write_config
 * goes from model to text and hands that to write_config_text, which alone replaces the file.
 * data_dir_of builds on load_config, or on a default model when there is no file yet.
 */
#include "commands/config_file.hpp"

#include "commands/answer_text.hpp"
#include "platform/files.hpp"

namespace tarnwick::commands {

std::expected<AppConfig, std::string> load_config(const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  if (!text) return std::unexpected(failure_text(text.error()));
  auto parsed = AppConfig::from_toml_str(*text);
  if (!parsed) return std::unexpected(failure_text(parsed.error()));
  return std::move(parsed->config);
}

std::expected<void, std::string> write_config(const std::filesystem::path& path,
                                              const AppConfig& config) {
  auto text = config.to_toml_str();
  if (!text) return std::unexpected(failure_text(text.error()));
  return write_config_text(path, *text);
}

std::expected<void, std::string> write_config_text(const std::filesystem::path& path,
                                                   std::string_view text) {
  if (auto written = platform::replace_file(
          path, text, {.mode = platform::FileMode::Private, .user_file = true}); !written)
    return std::unexpected(failure_text(written.error()));
  return {};
}

std::expected<std::filesystem::path, std::string> data_dir_of(
    const std::filesystem::path& config_path) {
  AppConfig config;
  std::error_code ec;
  // exists returns false for a missing file and for a failed check, but only the second sets ec.
  // Loading then reports the real error instead of going on with the default directory.
  if (std::filesystem::exists(config_path, ec) || ec) {
    auto loaded = load_config(config_path);
    if (!loaded) return std::unexpected(loaded.error());
    config = std::move(*loaded);
  }
  auto dir = config.data_directory(config_path);
  if (!dir) return std::unexpected(failure_text(dir.error()));
  return std::move(*dir);
}

}  // namespace tarnwick::commands
