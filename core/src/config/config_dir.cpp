/*
 * Finds the home directory and derives the other paths from it, each function adding one component
 * to the result of the one before. A missing home therefore surfaces as the same error from all
 * three.
 */
#include "config/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

namespace {

std::optional<std::filesystem::path> find_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small for the record. Starting from 4096 bytes, eight
    // doublings reach 1 MiB; a further ERANGE then counts as no home.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the path must copy it before returning.
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  auto home = find_home_dir();
  if (!home) return std::unexpected(CoreError::config_error("Could not determine home directory"));
  return std::move(*home);
}

Result<std::filesystem::path> config_dir() {
  auto home = home_dir();
  if (!home) return home;
  return *home / ".tarnwick";
}

Result<std::filesystem::path> default_config_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / "config.toml";
}

}  // namespace tarnwick
