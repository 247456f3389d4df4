#include "commands/config_file.hpp"

#include <fmt/format.h>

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
  // A config.toml kept elsewhere behind a link (a dotfiles repository) is
  // replaced where it lives; the rename would otherwise put a plain file in
  // the link's place.
  std::error_code ec;
  std::filesystem::path file = path;
  if (std::filesystem::is_symlink(path, ec)) {
    file = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(failure_text(ec, "resolve", path));
  }
  if (auto written = platform::write_private_atomically(file, text); !written)
    return std::unexpected(failure_text(written.error()));
  return {};
}

std::expected<std::filesystem::path, std::string> config_dir_of(
    const std::filesystem::path& config_path) {
  // A bare file name has the empty parent: there is no directory to join to.
  std::filesystem::path dir = config_path.parent_path();
  if (dir.empty() || !config_path.has_filename())
    return std::unexpected(
        fmt::format("config_path '{}' has no parent directory", path_text(config_path)));
  return dir;
}

}  // namespace tarnwick::commands
