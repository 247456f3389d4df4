#include "platform/host_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/files.hpp"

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

namespace tarnwick::platform {

namespace {

// "btime" of /proc/stat: the boot time in seconds since 1970.
std::optional<std::int64_t> boot_seconds() {
  auto stat = read_file_bytes("/proc/stat");
  if (!stat) return std::nullopt;
  const std::string_view text(*stat);
  const std::size_t at = text.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text.data() + at + 7;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end == begin) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> process_start_seconds(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file_bytes(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The command name comes in parentheses and may hold any character; the
  // fields after the last ')' are space-separated: state is the 3rd field of
  // the line, starttime the 22nd.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  constexpr int kStartTimeAfterName = 22 - 2;
  std::string_view field;
  for (int i = 0; i < kStartTimeAfterName; ++i) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  std::uint64_t ticks = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  auto boot = boot_seconds();
  if (per_second <= 0 || !boot) return std::nullopt;
  return *boot + static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(per_second));
}

}  // namespace tarnwick::platform
