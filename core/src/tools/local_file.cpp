/*
 * Opens, measures, reads and writes files beneath a tool path's root, returning failures as
 * values. Reading and writing both open first and then check the type on the open descriptor, so
 * the file tested is the file used even if the name is replaced meanwhile. Transfers loop because
 * one system call may move fewer bytes than asked or be interrupted by a signal.
 */
#include "tools/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "text/path_components.hpp"

namespace tarnwick::tools {
namespace {

Result<void> check_regular(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error(EISDIR));
  return std::unexpected(CoreError::io_error(IoFailure::custom("not a regular file")));
}

}  // namespace

CoreError os_error(int code) {
  return CoreError::io_error(IoFailure(std::error_code(code, std::system_category())));
}

Result<platform::UniqueFd> open_regular_for_reading(const ToolPath& path) {
  auto file = path.root->open_beneath(path.beneath, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  if (auto regular = check_regular(file->get()); !regular) return std::unexpected(regular.error());
  return file;
}

Result<std::uint64_t> regular_file_size(const ToolPath& path) {
  // O_PATH yields a descriptor that fstat accepts but read does not, so no read permission on the
  // file itself is needed. The type is not checked here.
  auto handle = path.root->open_beneath(path.beneath, O_PATH);
  if (!handle) return std::unexpected(handle.error());
  struct stat info {};
  if (::fstat(handle->get(), &info) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string> read_at_most(int fd, std::uint64_t most) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  while (out.size() < most) {
    // With `most` at 100000, the first read asks for 65536 bytes and, if that is filled, the
    // second for the remaining 34464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, most - out.size()));
    const std::size_t at = out.size();
    out.resize(at + want);
    const ssize_t got = ::read(fd, out.data() + at, want);
    if (got < 0) {
      // Takes back the room added for this read; otherwise a retry after EINTR would append behind
      // a stretch of zero bytes.
      out.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
    chunk = std::min<std::size_t>(chunk * 2, 4 << 20);
  }
  return out;
}

Result<void> write_regular(const ToolPath& path, std::string_view content) {
  if (auto parent = text::parent(path.beneath); parent && !parent->empty()) {
    if (auto made = path.root->create_dirs_beneath(*parent); !made)
      return std::unexpected(made.error());
  }
  auto file = path.root->open_beneath(path.beneath, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (!file) return std::unexpected(file.error());
  if (auto regular = check_regular(file->get()); !regular) return std::unexpected(regular.error());
  while (!content.empty()) {
    const ssize_t put = ::write(file->get(), content.data(), content.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // After a short write the next pass continues with the remainder; an error midway leaves the
    // earlier bytes in the file.
    content.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace tarnwick::tools
