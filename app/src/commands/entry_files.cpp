/*
 * Checks page-supplied names, turns them into paths below the data directory, and reads, replaces
 * or removes the files there. entry_file is the step that applies the name check; the read, save
 * and remove functions take a finished path and do not check it again.
 */
#include "commands/entry_files.hpp"

#include <fmt/format.h>
#include <unistd.h>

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
  // The check must precede the joining below: with std::filesystem, an absolute right-hand operand
  // of / would replace the data directory altogether. For "notes" in "skills" the result ends in
  // skills/notes.md.
  if (auto valid = validate_entry_name(name); !valid) return std::unexpected(valid.error());
  auto dir = data_dir_of(config_path);
  if (!dir) return dir;
  return *dir / dir_name / fmt::format("{}.md", name);
}

std::expected<std::string, std::string> read_entry_text(const std::filesystem::path& file) {
  auto text = platform::read_text_file(file);
  if (!text) return std::unexpected(failure_text(text.error()));
  return std::move(*text);
}

std::expected<void, std::string> save_text_file(const std::filesystem::path& file,
                                                std::string_view content) {
  // On a first save the directory may not exist yet, and the replacement needs it in place.
  if (auto made = platform::create_private_directories(file.parent_path()); !made)
    return std::unexpected(failure_text(made.error()));
  if (auto written = platform::replace_file(
          file, content, {.mode = platform::FileMode::Kept, .user_file = true}); !written)
    return std::unexpected(failure_text(written.error()));
  return {};
}

std::expected<void, std::string> remove_entry_file(const std::filesystem::path& file) {
  // io_failure is passed no error code, so it must follow unlink directly, before another call can
  // change errno.
  if (::unlink(file.c_str()) != 0)
    return std::unexpected(failure_text(platform::io_failure("remove", file)));
  return {};
}

}  // namespace tarnwick::commands
