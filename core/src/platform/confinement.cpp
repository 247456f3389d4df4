/*
 * Resolves paths through the file system and compares the results as text. The answer holds for
 * the moment of the call only, since links and directories can change afterwards.
 */
#include "platform/confinement.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tarnwick::platform {

std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool lies_within(std::string_view path, std::string_view dir) {
  // The root already ends in the separator, so the general test below would look at the "e" of
  // "/etc" and refuse it.
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::optional<std::string> directory_within(const std::string& requested, const std::string& root) {
  auto path = real_path(requested);
  if (!path) return std::nullopt;
  auto real_root = real_path(root);
  if (!real_root || !lies_within(*path, *real_root)) return std::nullopt;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return path;
}

}  // namespace tarnwick::platform
