// Whole-file reads and whole-file replacements, the one place the program
// reads and writes a file whole (conversation headers and message files,
// leases, the host-identity file, config.toml, skills, subagent files and
// system.md), and the private directories they live in.
//
// A replacement is written to a temporary file beside the target, flushed to
// stable storage (fsync), renamed over the target, and the directory is
// flushed too: a reader sees the old content or the new, never a mix, and so
// does the program after a power cut. A replacement that fails at any step
// removes its temporary file.
//
// Only regular files are read whole: anything else (a FIFO, a device) fails
// as an unreadable file ("read {path}: not a regular file"), without waiting
// for it; a directory fails as the system's read does (EISDIR).
//
// Every function is a short synchronous file operation, safe to call from any
// thread; failures are `CoreError::IoError` naming the operation and the path.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

enum class FollowLinks : bool { No, Yes };

// The file's bytes; a file that is not valid UTF-8 fails like an unreadable one
// ("read {path}: stream did not contain valid UTF-8"). With FollowLinks::No a
// final component that is a symbolic link fails (ELOOP).
Result<std::string> read_text_file(const std::filesystem::path& path, FollowLinks follow = FollowLinks::Yes);

// The same read without the UTF-8 check, for callers whose parser checks the
// bytes anyway and who only need the check when parsing fails.
Result<std::string> read_file_bytes(const std::filesystem::path& path, FollowLinks follow = FollowLinks::Yes);

// Replaces `target` through the fixed temporary name "{target}.tmp" (mode 0666
// before the umask). Two replacements of one target at the same time would
// share that name; callers keep that from happening (the lease, the turn guard).
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Replaces `target` through a temporary name of its own,
// "{target}.{pid}.{uuid}.tmp", so that replacements racing from several
// processes never write into each other's temporary file.
Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes);

// Takes an exclusive advisory lock (flock) on `fd`, waiting at most `limit`
// for another holder: true once taken, false when the holder kept it past
// `limit`, IoError "lock {path}" when it cannot be taken at all. Blocks the
// calling thread (the blocking pool's).
Result<bool> lock_exclusive(int fd, std::chrono::milliseconds limit, const std::filesystem::path& path);

// Replaces `target` the way write_atomically does, for files that hold keys or
// tokens: the temporary file is created with mode 0600 and set to it whatever
// the umask, so the secret is never readable by others, not even for a moment
// and not even when `target` had wider permissions; its bytes reach stable
// storage before the rename and the rename does before the call returns, so a
// crash leaves the old content or the new. A failed step removes the
// temporary file and leaves `target` as it was.
Result<void> write_private_atomically(const std::filesystem::path& target, std::string_view bytes);

enum class KeepMode : bool { No, Yes };

// Replaces a file the user owns and may edit by hand (config.toml, skills,
// subagent profiles, system.md) the way write_private_atomically does. A
// final symbolic link is followed, so the file is replaced where it lives.
// The replacement has the old file's permission bits with KeepMode::Yes, else
// (and for a new file) 0600. Anything but a regular file in its place (a
// FIFO, a directory, a device) is refused at once, without being opened:
// IoError "write {path}: not a regular file". A dangling link fails as
// "resolve {path}".
Result<void> replace_user_file(const std::filesystem::path& path, std::string_view bytes, KeepMode keep);

// mkdir -p that creates every missing directory with mode 0700 (the umask
// can only take bits away): directories that hold keys, transcripts or
// memories. An existing directory is left as it is. IoError "create {dir}"
// from the first step that fails, EEXIST when something other than a
// directory is in the way.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`, continuing after partial writes and retrying
// after EINTR. A write that accepts no bytes fails. `path` only names the file
// in the error.
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// An IoError for the failed system call `operation` on `path`, from errno.
CoreError io_failure(std::string_view operation, const std::filesystem::path& path);

// Whether `error` is an IoError for a path that does not exist.
bool is_not_found(const CoreError& error);

}  // namespace tarnwick::platform
