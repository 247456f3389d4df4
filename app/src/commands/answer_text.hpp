// How a command words the texts it answers with: the failures of operations
// below it, and paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/command_table.hpp"
#include "errors/core_error.hpp"

namespace tarnwick::commands {

// The text a command answers for a failure below it. A file operation's
// failure is the operating system's description with the operation and the
// path ("open /h/.tarnwick/x.md: No such file or directory (os error 2)"), a
// TOML fault the reader's report with its line and column; every other error
// shows its display text ("Invalid argument: ...", a bare message for
// NotFound and Other).
std::string failure_text(const CoreError& error);

// The failure of a std::filesystem call, worded as the file errors above:
// "{operation} {path}: {description} (os error N)".
std::string failure_text(const std::error_code& ec, std::string_view operation,
                         const std::filesystem::path& path);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// An optional value as JSON: null when it is empty.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace tarnwick::commands
