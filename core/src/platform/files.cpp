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

// How a replacement treats its temporary file: plain (the store's files) or
// private and durable (files holding secrets).
struct Replacement {
  mode_t mode = 0666;
  bool durable = false;
};

Result<void> write_then_rename(const std::filesystem::path& temporary, const std::filesystem::path& target,
                               std::string_view bytes, Replacement how = {}) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (how.durable ? O_EXCL : O_TRUNC), how.mode));
  if (fd.get() < 0) return std::unexpected(io_failure("create", temporary));
  if (auto written = write_all(fd.get(), bytes, temporary); !written) return written;
  if (how.durable && ::fsync(fd.get()) != 0) return std::unexpected(io_failure("sync", temporary));
  if (fd.close() != 0) return std::unexpected(io_failure("close", temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(io_failure(fmt::format("rename {} to", temporary.native()), target));
  }
  return {};
}

std::filesystem::path unique_temporary(const std::filesystem::path& target, const Uuid& unique) {
  return fmt::format("{}.{}.{}.tmp", target.native(), ::getpid(), unique.to_string());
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
  return write_then_rename(unique_temporary(target, *unique), target, bytes);
}

Result<void> replace_private_file(const std::filesystem::path& target, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path file = target;
  if (std::filesystem::is_symlink(target, ec)) {
    file = std::filesystem::canonical(target, ec);
    if (ec) return std::unexpected(CoreError::io_error(IoFailure(ec, fmt::format("resolve {}", target.native()))));
  }
  auto unique = Uuid::try_new_v4();
  if (!unique) return std::unexpected(CoreError::io_error(IoFailure::custom(std::move(unique.error()))));
  const std::filesystem::path temporary = unique_temporary(file, *unique);
  if (auto replaced = write_then_rename(temporary, file, bytes, {.mode = 0600, .durable = true}); !replaced) {
    ::unlink(temporary.c_str());
    return replaced;
  }
  // The rename is durable only once the directory entry is on disk too.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) return std::unexpected(io_failure("sync", dir));
  return {};
}

}  // namespace tarnwick::platform
