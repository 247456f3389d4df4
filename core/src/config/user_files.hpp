// Reading the user's files: config.toml, and the directories of Markdown
// files that hold skills and subagent profiles.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"

namespace tarnwick::config {

enum class FollowLinks : bool { No, Yes };

// The whole file, which must be UTF-8: else IoError, whose IoFailure source
// tells a missing file (is_not_found) from other failures. With
// FollowLinks::No a final component that is a symbolic link fails (ELOOP).
Result<std::string> read_utf8_file(const std::filesystem::path& path,
                                   FollowLinks follow = FollowLinks::Yes);

// Whether `error` is an IoError for a path that does not exist.
bool is_not_found(const CoreError& error);

// The stems of the entries named "<stem>.md", in the order the directory
// yields them: the extension is the text after the last "." and must be "md"
// exactly (so not "Notes.MD", "a.md.bak" or ".md"), and the stem must be
// UTF-8. The entries' types are not examined. IoError when the directory
// cannot be opened or an entry cannot be read.
Result<std::vector<std::string>> list_markdown_stems(const std::filesystem::path& dir);

}  // namespace tarnwick::config
