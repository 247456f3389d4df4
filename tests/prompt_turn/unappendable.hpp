// Makes a message file refuse appends, still readable, and accept them again.
// A read-only file does it for an ordinary user. Root writes to read-only
// files, so for root the file is set aside and replaced by a link to a sealed
// in-memory copy (a memfd that refuses every write), which reads the same; a
// whole rewrite then replaces the link with a file.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnwick::prompt_turn::test {

inline bool make_unappendable(const std::filesystem::path& file) {
  if (::geteuid() != 0) return ::chmod(file.c_str(), 0444) == 0;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = ::memfd_create("sealed-messages", MFD_ALLOW_SEALING);  // kept open for the test's life
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return false;
  const std::filesystem::path aside = file.string() + ".aside";
  if (::rename(file.c_str(), aside.c_str()) != 0) return false;
  const std::string target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  return ::symlink(target.c_str(), file.c_str()) == 0;
}

inline bool make_appendable(const std::filesystem::path& file) {
  if (::geteuid() != 0) return ::chmod(file.c_str(), 0644) == 0;
  const std::filesystem::path aside = file.string() + ".aside";
  return ::unlink(file.c_str()) == 0 && ::rename(aside.c_str(), file.c_str()) == 0;
}

}  // namespace tarnwick::prompt_turn::test
