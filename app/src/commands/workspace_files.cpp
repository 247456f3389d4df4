#include "commands/workspace_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "commands/answer_text.hpp"
#include "platform/dir_handle.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "text/path_components.hpp"
#include "text/utf8.hpp"

namespace tarnwick::commands {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// The failure of the system call just made, as the commands word it.
std::string os_failure(std::string_view operation, const fs::path& path) {
  return failure_text(platform::io_failure(operation, path));
}

// A failure of a descriptor-relative open, which names no path itself.
std::string fs_failure_of(const CoreError& error, const fs::path& path) {
  return fmt::format("open {}: {}", path.native(), failure_text(error));
}

std::optional<std::int64_t> epoch_ms(const struct timespec& time) {
  constexpr std::int64_t kMaxSeconds = (std::numeric_limits<std::int64_t>::max() - 999) / 1000;
  if (time.tv_sec < 0 || time.tv_sec > kMaxSeconds) return std::nullopt;
  return std::int64_t{time.tv_sec} * 1000 + time.tv_nsec / 1'000'000;
}

// Closes the directory stream (and its descriptor) on every way out.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

std::expected<DirStream, std::string> open_stream(UniqueFd fd, const fs::path& shown) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::unexpected(os_failure("read directory", shown));
  static_cast<void>(fd.release());
  return DirStream(dir);
}

// Every name of the directory but "." and "..", in the order it delivers them.
std::expected<std::vector<std::string>, std::string> read_names(DIR* dir, const fs::path& shown) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_failure("read directory", shown));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Walks the directory open as `fd`, whose path relative to the workspace is
// `prefix` ("" for the workspace), appending each entry before its contents.
std::expected<void, std::string> walk(UniqueFd fd, const fs::path& workspace, std::string& prefix,
                                      std::vector<ArtifactEntry>& out) {
  auto dir = open_stream(std::move(fd), workspace / prefix);
  if (!dir) return std::unexpected(dir.error());
  auto names = read_names(dir->get(), workspace / prefix);
  if (!names) return std::unexpected(names.error());
  const int at = ::dirfd(dir->get());
  for (const std::string& name : *names) {
    // A name that is not UTF-8 could only be shown with U+FFFD in place of
    // its bad bytes; sent back, that text would name another file (or none),
    // so reading or deleting the row would act on the wrong one. Such an
    // entry, and everything beneath it, is left out of the listing.
    if (!text::is_valid_utf8(name)) continue;
    const std::size_t kept = prefix.size();
    if (!prefix.empty()) prefix += '/';
    prefix += name;
    struct stat status {};
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(os_failure("stat", workspace / prefix));
    const bool is_dir = S_ISDIR(status.st_mode);
    out.push_back(ArtifactEntry{
        .path = prefix,
        .name = name,
        .is_dir = is_dir,
        .size = static_cast<std::uint64_t>(status.st_size),
        .modified_ms = epoch_ms(status.st_mtim),
    });
    if (is_dir) {
      // O_NOFOLLOW: a directory swapped for a link since the stat is refused.
      UniqueFd child(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return std::unexpected(os_failure("open", workspace / prefix));
      if (auto walked = walk(std::move(child), workspace, prefix, out); !walked) return walked;
    }
    prefix.resize(kept);
  }
  return {};
}

// The checks made on the text alone, before the file system is touched; the
// path's names, without the empty and "." components that add nothing.
std::expected<std::vector<std::string_view>, std::string> check_relative(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("path must not be empty"));
  // The system's calls end a path at its first NUL: "a.txt\0x" would reach
  // "a.txt", another file than the one named.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("artifact path must not contain a NUL byte"));
  std::vector<std::string_view> names;
  for (const text::PathComponent& part : text::path_components(path)) {
    if (part.kind != text::PathComponentKind::Normal)
      return std::unexpected(fmt::format("invalid artifact path '{}'", path));
    names.push_back(part.text);
  }
  return names;
}

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

// `inner`'s path below `outer` ("." for `outer` itself), compared component
// by component, so "/w/data2" does not lie inside "/w/data"; none outside.
std::optional<std::string> beneath(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (o != outer.end()) return std::nullopt;
  fs::path rest;
  for (; i != inner.end(); ++i) rest /= *i;
  return rest.empty() ? std::string(".") : rest.native();
}

// The workspace and `path` below it, every link followed, as the workspace's
// canonical path and the canonical entry's path relative to it.
struct Resolved {
  fs::path workspace;
  std::string relative;
};

std::expected<Resolved, std::string> resolve(const fs::path& workspace, std::string_view path,
                                             std::string_view as_sent) {
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec) return std::unexpected(failure_text(ec, "resolve", workspace));
  const fs::path joined = path.empty() ? root : root / path;
  fs::path target = fs::canonical(joined, ec);
  if (ec) return std::unexpected(failure_text(ec, "resolve", joined));
  auto relative = beneath(root, target);
  if (!relative) return std::unexpected(fmt::format("path '{}' escapes the workspace", as_sent));
  return Resolved{std::move(root), std::move(*relative)};
}

fs::path shown_path(const Resolved& resolved) {
  return resolved.relative == "." ? resolved.workspace : resolved.workspace / resolved.relative;
}

std::expected<UniqueFd, std::string> open_resolved(const Resolved& resolved, int flags) {
  // The canonical path holds no link: one swapped in since is refused (ELOOP).
  auto root = platform::DirHandle::open(resolved.workspace.native());
  if (!root) return std::unexpected(fs_failure_of(root.error(), resolved.workspace));
  auto fd = root->open_beneath(resolved.relative, flags);
  if (!fd) return std::unexpected(fs_failure_of(fd.error(), shown_path(resolved)));
  return std::move(*fd);
}

std::expected<std::string, std::string> read_capped(int fd, std::uint64_t cap,
                                                    const fs::path& shown) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure("read", shown));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > cap) return bytes;
  }
}

// Removes everything inside the directory `name` of `parent`, then the
// directory itself; links inside are removed, never followed.
std::expected<void, std::string> remove_tree(int parent, const std::string& name,
                                             const fs::path& shown) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_failure("open", shown));
  auto dir = open_stream(std::move(fd), shown);
  if (!dir) return std::unexpected(dir.error());
  // Names first: removing entries while reading the stream may skip some.
  auto names = read_names(dir->get(), shown);
  if (!names) return std::unexpected(names.error());
  const int at = ::dirfd(dir->get());
  for (const std::string& child : *names) {
    const fs::path child_shown = shown / child;
    struct stat status {};
    if (::fstatat(at, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(os_failure("stat", child_shown));
    if (S_ISDIR(status.st_mode)) {
      if (auto removed = remove_tree(at, child, child_shown); !removed) return removed;
    } else if (::unlinkat(at, child.c_str(), 0) != 0) {
      return std::unexpected(os_failure("remove", child_shown));
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(os_failure("remove", shown));
  return {};
}

}  // namespace

std::expected<std::vector<ArtifactEntry>, std::string> list_workspace(const fs::path& workspace) {
  UniqueFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(os_failure("open", workspace));
  std::vector<ArtifactEntry> entries;
  std::string prefix;
  if (auto walked = walk(std::move(root), workspace, prefix, entries); !walked)
    return std::unexpected(walked.error());
  std::ranges::stable_sort(entries, {}, &ArtifactEntry::path);
  return entries;
}

std::expected<ArtifactFile, std::string> read_workspace_file(const fs::path& workspace,
                                                             std::string_view path) {
  auto names = check_relative(path);
  if (!names) return std::unexpected(names.error());
  auto resolved = resolve(workspace, joined(*names), path);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path shown = shown_path(*resolved);

  // Judged through an O_PATH descriptor first: opening a FIFO or a device for
  // reading could block or act on the device.
  auto handle = open_resolved(*resolved, O_PATH);
  if (!handle) return std::unexpected(handle.error());
  struct stat status {};
  if (::fstat(handle->get(), &status) != 0) return std::unexpected(os_failure("stat", shown));
  if (S_ISDIR(status.st_mode)) return std::unexpected(fmt::format("'{}' is a directory", path));
  if (!S_ISREG(status.st_mode))
    return std::unexpected(fmt::format("'{}' is not a regular file", path));

  ArtifactFile file{.name = fs::path(shown).filename().native(),
                    .size = static_cast<std::uint64_t>(status.st_size)};
  if (file.size > kArtifactPreviewLimit) return file;
  auto fd = open_resolved(*resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return std::unexpected(os_failure("stat", shown));
  if (!S_ISREG(opened.st_mode))
    return std::unexpected(fmt::format("'{}' is not a regular file", path));
  auto bytes = read_capped(fd->get(), kArtifactPreviewLimit, shown);
  if (!bytes) return std::unexpected(bytes.error());
  // A file that grew past the limit since its size was read is not shown cut.
  if (bytes->size() <= kArtifactPreviewLimit) file.bytes = std::move(*bytes);
  return file;
}

std::expected<void, std::string> remove_workspace_entry(const fs::path& workspace,
                                                        std::string_view path) {
  auto names = check_relative(path);
  if (!names) return std::unexpected(names.error());
  const std::string last(names->back());
  auto parent = resolve(workspace, joined(std::span(*names).first(names->size() - 1)), path);
  if (!parent) return std::unexpected(parent.error());
  auto dir = open_resolved(*parent, O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  const fs::path shown = shown_path(*parent) / last;

  struct stat status {};
  if (::fstatat(dir->get(), last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(os_failure("stat", shown));
  if (S_ISDIR(status.st_mode)) return remove_tree(dir->get(), last, shown);
  if (::unlinkat(dir->get(), last.c_str(), 0) != 0)
    return std::unexpected(os_failure("remove", shown));
  return {};
}

}  // namespace tarnwick::commands
