#include "commands/entry_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/answer_text.hpp"
#include "commands/config_file.hpp"
#include "config/skills.hpp"
#include "platform/files.hpp"

namespace tarnwick::commands {

std::expected<void, std::string> validate_entry_name(std::string_view name) {
  if (is_entry_name(name)) return {};
  return std::unexpected(
      fmt::format("Invalid name '{}': must be a single path component without '..'", name));
}

std::expected<std::filesystem::path, std::string> entry_file(
    const std::filesystem::path& config_path, std::string_view dir_name, std::string_view name) {
  if (auto valid = validate_entry_name(name); !valid) return std::unexpected(valid.error());
  auto dir = config_dir_of(config_path);
  if (!dir) return dir;
  return *dir / dir_name / fmt::format("{}.md", name);
}

std::expected<std::string, std::string> read_entry_text(const std::filesystem::path& file) {
  auto text = platform::read_text_file(file);
  if (!text) return std::unexpected(failure_text(text.error()));
  return std::move(*text);
}

std::expected<void, std::string> save_text_file(const std::filesystem::path& config_dir,
                                                const std::filesystem::path& file,
                                                std::string_view content) {
  std::error_code ec;
  if (!std::filesystem::exists(config_dir, ec)) {
    std::filesystem::create_directories(config_dir.parent_path(), ec);
    if (ec) return std::unexpected(failure_text(ec, "create", config_dir.parent_path()));
    if (::mkdir(config_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(failure_text(platform::io_failure("create", config_dir)));
  }
  const std::filesystem::path dir = file.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(failure_text(ec, "create", dir));
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(failure_text(platform::io_failure("open", file)));
  if (auto written = platform::write_all(fd.get(), content, file); !written)
    return std::unexpected(failure_text(written.error()));
  if (fd.close() != 0) return std::unexpected(failure_text(platform::io_failure("close", file)));
  return {};
}

std::expected<void, std::string> remove_entry_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0)
    return std::unexpected(failure_text(platform::io_failure("remove", file)));
  return {};
}

}  // namespace tarnwick::commands
