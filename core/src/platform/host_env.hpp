// What the host tells about itself: its name, its temporary directory and
// when a process started.
// Both are read afresh on every call; the host identity of a lease builds on
// them and keeps its own result.
#pragma once

#include <cstdint>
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

// When the process `pid` started, in whole seconds since 1970 (the boot time
// the kernel reports plus the process's start in clock ticks, rounded down):
// the same value on every reading for one process, so it tells a process
// from a later one that reuses its pid. None when the process does not exist
// or its status cannot be read.
std::optional<std::int64_t> process_start_seconds(int pid);

}  // namespace tarnwick::platform
