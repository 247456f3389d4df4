#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace tarnwick::platform {

namespace {

Result<void> write_then_rename(const std::filesystem::path& temporary, const std::filesystem::path& target,
                               std::string_view bytes) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(io_failure("create", temporary));
  if (auto written = write_all(fd.get(), bytes, temporary); !written) return written;
  if (fd.close() != 0) return std::unexpected(io_failure("close", temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(io_failure(fmt::format("rename {} to", temporary.native()), target));
  }
  return {};
}

// The private variant: exact mode, fsync of the file and of its directory, and
// no temporary file left behind, since a stray copy of a secret is a leak.
Result<void> write_private_then_rename(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                       std::string_view bytes) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(io_failure("create", temporary));
  auto fail = [&](std::string_view operation, const std::filesystem::path& path) -> Result<void> {
    CoreError error = io_failure(operation, path);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", temporary);
  if (auto written = write_all(fd.get(), bytes, temporary); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) return fail("sync", temporary);
  if (fd.close() != 0) return fail("close", temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("rename {} to", temporary.native()), target);
  }
  // The rename is durable only once the directory entry is.
  const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_failure("open", directory));
  if (::fsync(dir.get()) != 0) return std::unexpected(io_failure("sync", directory));
  return {};
}

}  // namespace

CoreError io_failure(std::string_view operation, const std::filesystem::path& path) {
  return CoreError::io_error(IoFailure::last(fmt::format("{} {}", operation, path.native())));
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, FollowLinks follow) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow == FollowLinks::No ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) return std::unexpected(io_failure("open", path));
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(io_failure("stat", path));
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

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  return write_then_rename(target.native() + ".tmp", target, bytes);
}

Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto unique = Uuid::try_new_v4();
  if (!unique) return std::unexpected(CoreError::io_error(IoFailure::custom(std::move(unique.error()))));
  return write_then_rename(fmt::format("{}.{}.{}.tmp", target.native(), ::getpid(), unique->to_string()), target,
                           bytes);
}

Result<void> write_private_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto unique = Uuid::try_new_v4();
  if (!unique) return std::unexpected(CoreError::io_error(IoFailure::custom(std::move(unique.error()))));
  return write_private_then_rename(fmt::format("{}.{}.{}.tmp", target.native(), ::getpid(), unique->to_string()),
                                   target, bytes);
}

}  // namespace tarnwick::platform
