#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace tarnwick::platform {

namespace {

int fsync_retrying(int fd) {
  int result;
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  return result;
}

// Makes the rename of an entry of `dir` durable. A file system that cannot
// sync a directory (EINVAL) has nothing more to make durable.
Result<void> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_failure("open directory", dir));
  if (fsync_retrying(fd.get()) != 0 && errno != EINVAL) return std::unexpected(io_failure("sync", dir));
  return {};
}

// The replacement's permission bits: none for the umask's choice (0666 less
// the umask), else exactly these, whatever the umask.
using Permissions = std::optional<mode_t>;

Result<void> write_then_rename(const std::filesystem::path& temporary, const std::filesystem::path& target,
                               std::string_view bytes, TempName name, Permissions permissions) {
  // A unique name is one this call made itself, never a file or a link
  // someone left in its place; a fixed one may be a crash's left-over, and
  // is reused, but never followed out of the directory. A temporary file
  // with permissions of its own starts private, so a secret is never
  // readable by others, not even for a moment.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (name == TempName::Unique ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(temporary.c_str(), flags, permissions ? 0600 : 0666));
  if (fd.get() < 0) return std::unexpected(io_failure("create", temporary));
  // Every failure from here on leaves nothing behind: a full disk would
  // otherwise collect one temporary file per attempt, and a stray copy of a
  // secret is a leak.
  auto discard = [&](CoreError error) -> Result<void> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (permissions && ::fchmod(fd.get(), *permissions) != 0) return discard(io_failure("chmod", temporary));
  if (auto written = write_all(fd.get(), bytes, temporary); !written) return discard(written.error());
  // The data reach the disk before the name does: after a power cut the
  // target holds the old content or the new, never an empty file.
  if (fsync_retrying(fd.get()) != 0) return discard(io_failure("sync", temporary));
  if (fd.close() != 0) return discard(io_failure("close", temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return discard(io_failure(fmt::format("rename {} to", temporary.native()), target));
  }
  return sync_directory(target.parent_path());
}

Result<std::filesystem::path> temporary_path(const std::filesystem::path& target, TempName name) {
  if (name == TempName::Fixed) return target.native() + ".tmp";
  auto unique = Uuid::try_new_v4();
  if (!unique) return std::unexpected(CoreError::io_error(IoFailure::custom(std::move(unique.error()))));
  return fmt::format("{}.{}.{}.tmp", target.native(), ::getpid(), unique->to_string());
}

}  // namespace

CoreError io_failure(std::string_view operation, const std::filesystem::path& path) {
  return CoreError::io_error(IoFailure::last(fmt::format("{} {}", operation, path.native())));
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, FollowLinks follow) {
  // Opened without blocking: opening a FIFO for reading would wait for a
  // writer for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow == FollowLinks::No ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) return std::unexpected(io_failure("open", path));
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(io_failure("stat", path));
  if (S_ISDIR(status.st_mode)) {
    // What a read of a directory has always reported.
    errno = EISDIR;
    return std::unexpected(io_failure("read", path));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(
        CoreError::io_error(IoFailure::custom(fmt::format("read {}: not a regular file", path.native()))));
  }
  std::string bytes;
  // The size is a hint: the file may grow or shrink while it is read.
  bytes.resize_and_overwrite(static_cast<std::size_t>(status.st_size) + 1, [](char*, std::size_t n) { return n; });
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure("read", path));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  return bytes;
}

Result<std::string> read_text_file(const std::filesystem::path& path, FollowLinks follow) {
  auto bytes = read_file_bytes(path, follow);
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return std::unexpected(CoreError::io_error(
        IoFailure::custom(fmt::format("read {}: stream did not contain valid UTF-8", path.native()))));
  }
  return bytes;
}

bool is_not_found(const CoreError& error) {
  const auto* failure = error.find_source<IoFailure>();
  return error.is(CoreError::Kind::IoError) && failure != nullptr && failure->is_not_found();
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure("write", path));
    }
    if (n == 0) {
      return std::unexpected(
          CoreError::io_error(IoFailure::custom(fmt::format("write {}: failed to write whole buffer", path.native()))));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, Replacement how) {
  std::filesystem::path target = path;
  struct stat status{};
  bool exists = false;
  if (how.user_file || how.mode == FileMode::Kept) {
    exists = ::lstat(path.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return std::unexpected(io_failure("stat", path));
    if (exists && S_ISLNK(status.st_mode)) {
      std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
      if (!resolved) return std::unexpected(io_failure("resolve", path));
      if (::lstat(resolved.get(), &status) != 0) return std::unexpected(io_failure("stat", resolved.get()));
      // A file kept elsewhere behind a link (a dotfiles repository) is
      // replaced where it lives; the rename would otherwise put a plain
      // file in the link's place.
      if (how.user_file) target = resolved.get();
    }
  }
  // Judged by its type alone, never opened: a FIFO opened for writing would
  // wait for a reader for ever.
  if (how.user_file && exists && !S_ISREG(status.st_mode)) {
    return std::unexpected(
        CoreError::io_error(IoFailure::custom(fmt::format("write {}: not a regular file", path.native()))));
  }
  Permissions permissions;
  if (how.mode == FileMode::Private) permissions = 0600;
  if (how.mode == FileMode::Kept) permissions = exists ? status.st_mode & 0777 : 0600;
  auto temporary = temporary_path(target, how.temporary);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  return write_then_rename(*temporary, target, bytes, how.temporary, permissions);
}

Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int error = errno;
  if (error == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = create_private_directories(dir.parent_path()); !made) return made;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    error = errno;
  }
  struct stat status{};
  if (::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  errno = error;
  return std::unexpected(io_failure("create", dir));
}

Result<bool> lock_exclusive(int fd, std::chrono::milliseconds limit, const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // flock has no time-out of its own; another process may hold the lock for
  // as long as it likes, so this thread asks again until the deadline.
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(io_failure("lock", path));
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tarnwick::platform
