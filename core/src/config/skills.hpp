// Skills: plain text files "<name>.md" in a skills directory, whose whole
// text a session adds to its system prompt.
//
// A skill name is exactly one normal path component without "..", so that a
// name can never reach outside the directory; `load_skill` checks the
// resolved file too, so that a symbolic link cannot either. Every call reads
// the file system afresh; nothing is cached, and calls may run on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/core_error.hpp"

namespace tarnwick {

// Whether `name` is exactly one normal path component, written without any
// "/", without ".." and without NUL: the rule for every name that becomes a
// file name in one of the user's directories (skills, subagent profiles).
// A separator is refused even where it would add no component ("notes/"),
// since "<name>.md" would then name another file ("notes/.md").
bool is_entry_name(std::string_view name);

// Success, or NotFound "Invalid skill name '{}': must be a single path
// component without '..'" for a name that is empty, absolute, ".", "..",
// begins with "./", has a second component, holds ".." anywhere or holds a
// NUL, or has any "/" (is_entry_name).
Result<void> validate_skill_name(std::string_view name);

// The text of "<dir>/<name>.md", unchanged (not trimmed). Failures:
// - the name's NotFound from validate_skill_name;
// - NotFound "Skill '{}' not found at {}" when the file's status cannot be
//   queried (missing file or directory, no permission, a dangling link);
// - NotFound "Skill '{}' resolves outside the skills directory" when the
//   canonical file does not lie inside the canonical directory;
// - IoError when a path cannot be resolved or the file cannot be read or is
//   not UTF-8.
Result<std::string> load_skill(const std::filesystem::path& skills_dir, std::string_view name);

// The stems of the directory's entries named "<valid name>.md" (extension
// compared exactly; the entry's type is not examined), in ascending byte
// order. IoError when the directory cannot be listed, a missing one included.
Result<std::vector<std::string>> list_skills(const std::filesystem::path& skills_dir);

}  // namespace tarnwick
