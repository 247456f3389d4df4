#include "session/lease.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "session/host_identity.hpp"
#include "json/json.hpp"

namespace tarnwick::session {

std::expected<LeaseInfo, json::JsonFailure> LeaseInfo::from_json(std::string_view text) {
  return json::read<LeaseInfo>(text);
}

std::string LeaseInfo::to_json() const {
  // Nothing in a lease lacks a JSON form: the texts are written lossily and
  // every time has one.
  std::string bytes;
  (void)json::write_to(bytes, *this, json::Style::pretty);
  return bytes;
}

bool lease_file_is_stale(const std::filesystem::path& path, std::uint64_t max_age_seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return lease_file_is_stale(path, max_age_seconds, now);
}

bool lease_file_is_stale(const std::filesystem::path& path, std::uint64_t max_age_seconds, const timespec& now) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return true;
#if defined(__APPLE__)
  const timespec modified = status.st_mtimespec;
#else
  const timespec modified = status.st_mtim;
#endif
  if (modified.tv_nsec < 0 || modified.tv_nsec >= 1'000'000'000) return true;
  if (now.tv_sec < modified.tv_sec || (now.tv_sec == modified.tv_sec && now.tv_nsec < modified.tv_nsec)) {
    return false;
  }
  // The age as whole seconds and nanoseconds; unsigned, since the difference of
  // two times far apart may not fit a signed 64-bit number.
  std::uint64_t seconds = static_cast<std::uint64_t>(now.tv_sec) - static_cast<std::uint64_t>(modified.tv_sec);
  long nanos = now.tv_nsec - modified.tv_nsec;
  if (nanos < 0) --seconds, nanos += 1'000'000'000;
  return seconds > max_age_seconds || (seconds == max_age_seconds && nanos > 0);
}

void release_lease(const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  if (!text) return;
  auto lease = LeaseInfo::from_json(*text);
  if (!lease) return;
  const ProcessIdentity& self = host_identity();
  if (lease->pid == static_cast<std::uint32_t>(::getpid()) && lease->hostname == self.host) ::unlink(path.c_str());
}

}  // namespace tarnwick::session
