// The file tools' local file access, always beneath the held work directory
// (confine.hpp) and never by path text. Blocking: call on the pool.
//
// Only regular files are read or written. A file is opened non-blocking and
// its type checked with fstat before anything else: opening or reading a FIFO
// (or a device) would otherwise wait for a peer that may never come. A
// directory fails with the system's EISDIR error, anything else that is not a
// regular file with IoError "not a regular file".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "platform/unique_fd.hpp"
#include "tools/confine.hpp"

namespace tarnwick::tools {

// IoError carrying errno's error, with no further text.
CoreError os_error(int code);

Result<platform::UniqueFd> open_regular_for_reading(const ToolPath& path);

// The size of what `path` names (its metadata, without opening it for reading).
Result<std::uint64_t> regular_file_size(const ToolPath& path);

// Up to `most` bytes from the file's current position to its end.
Result<std::string> read_at_most(int fd, std::uint64_t most);

// Creates the missing directories above `path`, then writes `content` in
// place: created with mode 0666 less the umask, or truncated, keeping the
// file's identity, owner and mode. No temporary file.
Result<void> write_regular(const ToolPath& path, std::string_view content);

}  // namespace tarnwick::tools
