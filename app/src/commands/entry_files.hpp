// The files the page edits by name: skills ("skills/<name>.md") and subagent
// profiles ("agents/<name>.md") beside config.toml, and system.md.
//
// A name from the page is checked before any file is touched, so it can
// never lead outside its directory. Writes truncate and rewrite the file in
// place; every call works on the file system afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::commands {

// Success for a single plain path component without "..", or "Invalid name
// '{}': must be a single path component without '..'" ("", "foo/", "/x",
// "./x", "..", "a..b", a NUL byte...).
std::expected<void, std::string> validate_entry_name(std::string_view name);

// "<config dir>/<dir_name>/<name>.md" for a valid name: fails with the name
// check's text or config_dir_of's.
std::expected<std::filesystem::path, std::string> entry_file(
    const std::filesystem::path& config_path, std::string_view dir_name, std::string_view name);

// The file's text; fails with the file's error text (missing, unreadable,
// not UTF-8).
std::expected<std::string, std::string> read_entry_text(const std::filesystem::path& file);

// Writes `content` to `file` in `config_dir` or a directory below it,
// created or truncated, making the missing directories first: the
// configuration directory with mode 0700 (it holds config.toml's keys and
// the conversations), those below it 0777 less the umask. Fails with the
// file's error text.
std::expected<void, std::string> save_text_file(const std::filesystem::path& config_dir,
                                                const std::filesystem::path& file,
                                                std::string_view content);

// Removes the file (a link is removed itself); a missing file fails with the
// file's error text.
std::expected<void, std::string> remove_entry_file(const std::filesystem::path& file);

}  // namespace tarnwick::commands
