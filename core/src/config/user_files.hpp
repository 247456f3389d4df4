// Listing the directories of Markdown files that hold skills and subagent
// profiles.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "errors/core_error.hpp"

namespace tarnwick::config {

// The stems of the entries named "<stem>.md", in the order the directory
// yields them: the extension is the text after the last "." and must be "md"
// exactly (so not "Notes.MD", "a.md.bak" or ".md"), and the stem must be
// UTF-8. The entries' types are not examined. IoError when the directory
// cannot be opened or an entry cannot be read.
Result<std::vector<std::string>> list_markdown_stems(const std::filesystem::path& dir);

}  // namespace tarnwick::config
