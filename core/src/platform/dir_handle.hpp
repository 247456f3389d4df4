// DirHandle: a directory held open as the anchor of file access beneath it.
//
// A path checked as text and then opened by name can be changed in between:
// a component swapped for a symbolic link leads the open elsewhere. Opening
// relative to a held directory, with no link followed and no ".." on the way,
// cannot leave it. `open_beneath` uses openat2 (RESOLVE_BENEATH with links
// refused) and, where the kernel lacks it or a sandbox forbids it, walks the
// components one by one with O_NOFOLLOW, checking each with fstat. Both roads
// refuse the same things with the same errors:
// - an absolute path, a ".." component or a NUL byte: EINVAL ("Invalid argument");
// - a symbolic link anywhere on the way, the last component included: ELOOP;
// - a component that is not a directory: ENOTDIR.
// Every descriptor is opened close-on-exec.
//
// Failures are `CoreError::io_error` with the operating system's error and no
// further text ("No such file or directory (os error 2)").
//
// Thread safety: a DirHandle is immutable; any number of threads may open
// beneath one at once. The calls block: run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

class DirHandle {
 public:
  // Opens the directory at `path`, following links on the way (an O_PATH
  // descriptor: neither read nor search permission is needed to hold it).
  static Result<DirHandle> open(const std::string& path);

  int fd() const { return fd_.get(); }

  // Opens `relative` (components separated by "/", "." or empty for this
  // directory itself) beneath this directory with `flags` (O_RDONLY,
  // O_WRONLY | O_CREAT | O_TRUNC, O_DIRECTORY, O_NONBLOCK...) and, when
  // creating, `mode`. O_CLOEXEC is always added.
  Result<UniqueFd> open_beneath(std::string_view relative, int flags, mode_t mode = 0) const;

  // Creates every missing directory of `relative` beneath this directory
  // (mode 0777 less the umask); directories that exist are no error. What was
  // created stays when a later step fails.
  Result<void> create_dirs_beneath(std::string_view relative) const;

 private:
  explicit DirHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Whether open_beneath uses openat2 on this machine.
bool openat2_in_use();
// Test hook: false makes every open_beneath take the component walk.
void set_openat2_enabled_for_testing(bool enabled);

}  // namespace tarnwick::platform
