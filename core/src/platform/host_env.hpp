// What the host tells about itself: its name and its temporary directory.
// Both are read afresh on every call; the host identity of a lease builds on
// them and keeps its own result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

// The host name as the system reports it (raw bytes, not checked for UTF-8 or
// trimmed), cut at 255 bytes; none when the system call fails.
std::optional<std::string> host_name();

// The directory for temporary files: "TMPDIR" when it is set and not empty;
// else, on macOS, the per-user temporary directory; else "/tmp".
std::filesystem::path temp_dir();

}  // namespace tarnwick::platform
