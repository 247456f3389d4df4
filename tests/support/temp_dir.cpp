/*
 * Ties a temporary directory and the process umask to object lifetimes, and renders file modes as
 * text for comparison.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarnwick::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` must be writable and afterwards holds
  // the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string mode_text(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "absent";
  char text[8];
  // The mask drops the file type: a regular file's 0100644 becomes "644".
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(saved_); }

}  // namespace tarnwick::test
