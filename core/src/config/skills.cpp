/*
 * Turns a skill name into a file's text and lists the names that can be asked for. Loading narrows
 * in steps: the name is checked as text, then the file must exist, then its canonical path must
 * lie under the canonical directory, and only that resolved path is read. Listing applies the same
 * name rule, so it offers no name that loading would refuse for its form.
 */
#include "config/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "config/user_files.hpp"
#include "platform/files.hpp"
#include "text/path_components.hpp"

namespace tarnwick {

namespace {

CoreError io_error(std::error_code code, std::string what) {
  return CoreError::io_error(IoFailure(code, std::move(what)));
}

// Compares whole components, so "/a/skills-old/x.md" is not within "/a/skills", though a plain
// text prefix would match. The size test must come first, since std::equal reads as many file
// components as the directory has.
bool lies_within(const std::filesystem::path& file, const std::filesystem::path& dir) {
  auto file_parts = text::path_components(file.native());
  auto dir_parts = text::path_components(dir.native());
  return file_parts.size() >= dir_parts.size() &&
         std::equal(dir_parts.begin(), dir_parts.end(), file_parts.begin());
}

}  // namespace

bool is_entry_name(std::string_view name) {
  auto parts = text::path_components(name);
  // The length comparison catches separators that add no component: "notes/" has one component of
  // 5 bytes but is 6 bytes long.
  bool one_name = parts.size() == 1 && parts.front().kind == text::PathComponentKind::Normal &&
                  parts.front().text.size() == name.size();
  return one_name && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<void> validate_skill_name(std::string_view name) {
  if (is_entry_name(name)) return {};
  return std::unexpected(CoreError::not_found(
      fmt::format("Invalid skill name '{}': must be a single path component without '..'", name)));
}

Result<std::string> load_skill(const std::filesystem::path& skills_dir, std::string_view name) {
  if (auto valid = validate_skill_name(name); !valid)
    return std::unexpected(std::move(valid.error()));
  std::filesystem::path path = skills_dir / fmt::format("{}.md", name);
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(
        CoreError::not_found(fmt::format("Skill '{}' not found at {}", name, path.native())));
  }
  // Both paths are resolved before they are compared. If the skills directory is itself reached
  // through a link, a canonical file set against the unresolved directory would seem to lie
  // outside it.
  std::filesystem::path dir = std::filesystem::canonical(skills_dir, ec);
  if (ec) return std::unexpected(io_error(ec, fmt::format("canonicalize {}", skills_dir.native())));
  std::filesystem::path file = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(io_error(ec, fmt::format("canonicalize {}", path.native())));
  if (!lies_within(file, dir)) {
    return std::unexpected(CoreError::not_found(
        fmt::format("Skill '{}' resolves outside the skills directory", name)));
  }
  // The canonical path holds no link; refusing one at the last component
  // keeps a link swapped in since the check from leading elsewhere.
  return platform::read_text_file(file, platform::FollowLinks::No);
}

Result<std::vector<std::string>> list_skills(const std::filesystem::path& skills_dir) {
  auto stems = config::list_markdown_stems(skills_dir);
  if (!stems) return stems;
  std::erase_if(*stems, [](const std::string& stem) { return !validate_skill_name(stem); });
  std::ranges::sort(*stems);
  return stems;
}

}  // namespace tarnwick
