// Whole-file reads and whole-file replacements, the one place the program
// reads and writes a file whole (conversation headers and message files,
// leases, config.toml, connections.json, skills, subagent files, system.md
// and the window's cookies), and the private directories they live in.
//
// A replacement (`replace_file`, the one writer) is written to a temporary
// file beside the target, flushed to stable storage (fsync), renamed over the
// target, and the directory is flushed too: a reader sees the old content or
// the new, never a mix, and so does the program after a power cut. A
// replacement that fails at any step removes its temporary file. Callers
// choose only what differs between the files: the temporary name, the mode,
// and whether the file is the user's to edit by hand.
//
// Only regular files are read whole: anything else (a FIFO, a device) fails
// as an unreadable file ("read {path}: not a regular file"), without waiting
// for it; a directory fails as the system's read does (EISDIR).
//
// Every function is a short synchronous file operation, safe to call from any
// thread; failures are `CoreError::IoError` naming the operation and the path.
#pragma once

#include <chrono>
#include <cstdint>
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

// How a replacement names its temporary file beside the target.
enum class TempName : bool {
  // "{target}.tmp": for files one writer at a time replaces (the session
  // store's, kept so by the lease and the turn guard); a file left there by
  // a crash is reused.
  Fixed,
  // "{target}.{pid}.{uuid}.tmp": replacements racing from several processes
  // never write into each other's temporary file.
  Unique,
};

// The replacement's permission bits.
enum class FileMode : std::uint8_t {
  Umask,    // 0666 less the umask
  Private,  // 0600 whatever the umask: files that hold keys or tokens
  Kept,     // the old file's bits; 0600 for a new file
};

struct Replacement {
  TempName temporary = TempName::Unique;
  FileMode mode = FileMode::Umask;
  // A file the user owns and may edit by hand (config.toml, skills, subagent
  // profiles, system.md): a final symbolic link is followed, so the file is
  // replaced where it lives, and anything but a regular file in its place (a
  // FIFO, a directory, a device) is refused at once, without being opened:
  // IoError "write {path}: not a regular file". A dangling link fails as
  // "resolve {path}".
  bool user_file = false;
};

// Replaces `target` with `bytes` as `how` says. The temporary file of a
// Private or Kept replacement starts with mode 0600 and gets its final bits
// before any byte is written, so a secret is never readable by others, not
// even for a moment and not even when `target` had wider permissions. A
// temporary name that is a symbolic link is refused (ELOOP), never followed.
// Every replacement is durable: its
// bytes reach stable storage before the rename and the rename does before
// the call returns, so a crash leaves the old content or the new. A failed
// step removes the temporary file and leaves `target` as it was.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes, Replacement how);

// Takes an exclusive advisory lock (flock) on `fd`, waiting at most `limit`
// for another holder: true once taken, false when the holder kept it past
// `limit`, IoError "lock {path}" when it cannot be taken at all. Blocks the
// calling thread (the blocking pool's).
Result<bool> lock_exclusive(int fd, std::chrono::milliseconds limit, const std::filesystem::path& path);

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
