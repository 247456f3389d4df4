/*
 * Opens files and creates directories beneath a held directory descriptor. A relative path is
 * first split into plain components, which go to openat2 as one joined path or, when that call is
 * unavailable, to a walk that opens one component at a time. Creating directories uses the same
 * opening step to find the deepest existing parent and then descends from there. Two process-wide
 * flags choose between the two ways.
 */
#include "platform/dir_handle.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os_error.hpp"

namespace tarnwick::platform {
namespace {

// Cleared by the first ENOSYS and never set again, so later opens skip the system call. Relaxed
// order is enough: the flag guards no other data, and a stale read costs one more failed call.
std::atomic<bool> g_openat2_usable{true};
std::atomic<bool> g_openat2_enabled{true};

// The components of a relative path; fails for what may not stand beneath.
bool split_beneath(std::string_view relative, std::vector<std::string>& out) {
  if (relative.find('\0') != std::string_view::npos) return false;
  if (!relative.empty() && relative.front() == '/') return false;
  std::size_t start = 0;
  // Empty parts and "." are dropped, so "a//./b/" gives a and b, and an empty path gives no
  // components at all.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    // Refused even where it would stay inside, as in "a/../b", because resolving it as text could
    // differ from what the file system does.
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  // No components means the anchor directory itself; the system call would reject an empty path.
  return out.empty() ? std::string(".") : out;
}

// -1 with errno set, as the system call does. ENOSYS also when openat2 is off.
int try_openat2(int dirfd, const std::string& path, int flags, mode_t mode) {
  if (!g_openat2_enabled.load(std::memory_order_relaxed) ||
      !g_openat2_usable.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // At most nine calls: attempts 0 to 7 may retry on EAGAIN, and attempt 8 returns it to the
  // caller as an ordinary failure.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel asks for a retry when a concurrent rename made it unsure.
    if (errno == EAGAIN && attempt < 8) continue;
    if (errno == ENOSYS) g_openat2_usable.store(false, std::memory_order_relaxed);
    return -1;
  }
}

// One component opened without following a link, checked to be a directory.
Result<UniqueFd> step_into(int dirfd, const std::string& name) {
  // With O_PATH, O_NOFOLLOW yields a descriptor for the link itself, so fstat can tell a link from
  // another non-directory and give each its own error.
  UniqueFd next(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!next.valid()) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(next.get(), &info) != 0) return std::unexpected(os_error(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(os_error(ELOOP));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error(ENOTDIR));
  return next;
}

// The component walk: every directory on the way held open in turn.
Result<UniqueFd> walk_open(int root, const std::vector<std::string>& parts, int flags, mode_t mode) {
  if (parts.empty()) {
    UniqueFd fd(::openat(root, ".", flags | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(os_error(errno));
    return fd;
  }
  // Owns the current intermediate directory, while the plain number beside it only borrows. The
  // root descriptor belongs to the caller and must not be closed here.
  UniqueFd held;
  int at = root;
  // Stops before the last component: for a/b/c it steps into a and b, and c is opened below with
  // the caller's flags.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = step_into(at, parts[i]);
    if (!next) return std::unexpected(next.error());
    // Replaced only once the next directory is open, since that open is made relative to the old
    // one.
    held = std::move(*next);
    at = held.get();
  }
  UniqueFd fd(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  // O_PATH and O_NOFOLLOW open a link itself instead of failing.
  if ((flags & O_PATH) != 0) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
    if (S_ISLNK(info.st_mode)) return std::unexpected(os_error(ELOOP));
  }
  return fd;
}

Result<UniqueFd> open_parts(int root, const std::vector<std::string>& parts, int flags,
                            mode_t mode) {
  const std::string path = joined(parts, parts.size());
  const int fd = try_openat2(root, path, flags, mode);
  if (fd >= 0) return UniqueFd(fd);
  // A sandbox may forbid the call (EPERM) where the kernel has it.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(os_error(errno));
  // Starts again from the root with the same components; the refused call opened nothing.
  return walk_open(root, parts, flags, mode);
}

}  // namespace

Result<DirHandle> DirHandle::open(const std::string& path) {
  // The system call would stop reading at the NUL and open a shorter path.
  if (path.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  return DirHandle(std::move(fd));
}

Result<UniqueFd> DirHandle::open_beneath(std::string_view relative, int flags, mode_t mode) const {
  std::vector<std::string> parts;
  if (!split_beneath(relative, parts)) return std::unexpected(os_error(EINVAL));
  return open_parts(fd(), parts, flags, mode);
}

Result<void> DirHandle::create_dirs_beneath(std::string_view relative) const {
  std::vector<std::string> parts;
  if (!split_beneath(relative, parts)) return std::unexpected(os_error(EINVAL));
  // Find the deepest directory that exists, then create the rest one by one,
  // each inside the descriptor of its parent.
  std::size_t existing = parts.size();
  UniqueFd at;
  // For a/b/c where only a exists, the prefixes of length 3 and 2 are not found and length 1
  // opens, so b and c remain to be made. Length 0 opens the anchor itself.
  for (;; --existing) {
    std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<long>(existing));
    auto opened = open_parts(fd(), prefix, O_PATH | O_DIRECTORY, 0);
    if (opened) {
      at = std::move(*opened);
      break;
    }
    // Only a missing entry justifies a shorter prefix; a link or a file in the way is reported at
    // once. The zero test also keeps the unsigned count from wrapping.
    const IoFailure* failure = opened.error().find_source<IoFailure>();
    if (existing == 0 || failure == nullptr || !failure->is_not_found())
      return std::unexpected(opened.error());
  }
  for (std::size_t i = existing; i < parts.size(); ++i) {
    // EEXIST is tolerated because someone else may have created the name since the search. Whether
    // it is a directory is settled by the step that follows, which fails for a link or a file.
    if (::mkdirat(at.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(os_error(errno));
    auto next = step_into(at.get(), parts[i]);
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  return {};
}

// Reads true until some open has met ENOSYS, so the answer can change during the run. An EPERM
// fallback does not alter it.
bool openat2_in_use() {
  return g_openat2_enabled.load(std::memory_order_relaxed) &&
         g_openat2_usable.load(std::memory_order_relaxed);
}

// Leaves the other flag alone: enabling again does not bring back a call the kernel has already
// reported missing.
void set_openat2_enabled_for_testing(bool enabled) {
  g_openat2_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace tarnwick::platform
