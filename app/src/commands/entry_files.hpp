// The files the page edits by name: skills ("skills/<name>.md") and subagent
// profiles ("agents/<name>.md") in the data directory, and system.md.
//
// A name from the page is checked before any file is touched, so it can
// never lead outside its directory. Every call works on the file system
// afresh.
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

// "<data dir>/<dir_name>/<name>.md" for a valid name: fails with the name
// check's text or data_dir_of's.
std::expected<std::filesystem::path, std::string> entry_file(
    const std::filesystem::path& config_path, std::string_view dir_name, std::string_view name);

// The file's text; fails with the file's error text (missing, unreadable,
// not UTF-8).
std::expected<std::string, std::string> read_entry_text(const std::filesystem::path& file);

// Replaces `file` with `content` as a user's file (platform::replace_file: atomic
// and durable, the old file's mode kept, a new file 0600, anything but a
// regular file refused at once), making its missing directories first, each
// 0700. Fails with the file's error text.
std::expected<void, std::string> save_text_file(const std::filesystem::path& file,
                                                std::string_view content);

// Removes the file (a link is removed itself); a missing file fails with the
// file's error text.
std::expected<void, std::string> remove_entry_file(const std::filesystem::path& file);

}  // namespace tarnwick::commands
