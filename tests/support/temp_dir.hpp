// A fresh directory under the system temporary directory, removed with its
// contents when the object goes; and what tests of file modes need.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tarnwick::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The permission bits of `path` itself (a link is not followed) in octal,
// "700"; "absent" when it has no status.
std::string mode_text(const std::filesystem::path& path);

// Sets the process's umask for the object's life.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace tarnwick::test
