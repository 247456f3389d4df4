#include "platform/host_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tarnwick::platform {

std::optional<std::string> host_name() {
  // POSIX leaves the buffer unterminated when the name is truncated, hence the
  // forced final zero.
  char buffer[256];
  if (gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  buffer[sizeof buffer - 1] = '\0';
  return std::string(buffer, std::strlen(buffer));
}

std::filesystem::path temp_dir() {
  // An empty TMPDIR would put temporary files in the working directory.
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
#if defined(__APPLE__)
  char buffer[1024];
  const std::size_t size = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (size > 0 && size <= sizeof buffer) return buffer;
#endif
  return "/tmp";
}

}  // namespace tarnwick::platform
