#include "prompt_turn/session_lease.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/host_env.hpp"
#include "platform/unique_fd.hpp"
#include "session/host_identity.hpp"
#include "session/lease.hpp"
#include "session/store.hpp"
#include "text/date_time.hpp"

namespace tarnwick::prompt_turn {

namespace {

using session::LeaseInfo;

constexpr std::int64_t kStartSlackSecs = 2;

// The exclusive flock on the history directory for the length of one
// decision, waited for at most kDirectoryLockSecs (another process may hold
// it as long as it likes). Unlocked when the directory cannot be opened or
// locked (some network file systems); `timed_out()` when the holder kept it.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) return;
    auto locked = platform::lock_exclusive(fd_.get(), std::chrono::seconds(kDirectoryLockSecs), dir);
    if (locked && *locked) return;
    fd_ = platform::UniqueFd();
    if (locked) {
      timed_out_ = CoreError::io_error(IoFailure::custom(fmt::format(
          "lock {}: held by another process for more than {} s", dir.native(), kDirectoryLockSecs)));
    }
  }
  // Closing the descriptor drops the lock.

  const std::optional<CoreError>& timed_out() const { return timed_out_; }

 private:
  platform::UniqueFd fd_;
  std::optional<CoreError> timed_out_;
};

std::optional<LeaseInfo> read_lease(const std::filesystem::path& path) {
  auto bytes = platform::read_text_file(path);
  if (!bytes) return std::nullopt;
  auto lease = LeaseInfo::from_json(*bytes);
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

// Whether the lease's holder is gone: no process under its pid (a pid that
// kill() would read as a process group or as every process, 0 or above
// INT_MAX once cast, names no single process), or one that started after the
// holder did, so another life of the pid. The holder's recorded start is
// never earlier than its real one; kStartSlackSecs covers the rounding of the
// two readings.
bool holder_is_gone(const LeaseInfo& lease) {
  const std::uint32_t pid = lease.pid;
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  const auto started = platform::process_start_seconds(static_cast<int>(pid));
  return started && *started > lease.process_start.unix_seconds() + kStartSlackSecs;
}

CoreError locked_by(std::string_view session_id, const LeaseInfo& lease) {
  return CoreError::session_locked(std::string(session_id), lease.pid, lease.hostname);
}

// Step 1: a lease that reads decides by its holder.
Result<void> decide_on_holder(const std::filesystem::path& path, std::string_view session_id,
                              const LeaseInfo& lease, std::string_view bytes) {
  const session::ProcessIdentity& self = session::host_identity();
  bool take = false;
  if (lease.hostname == self.host) {
    take = lease.pid == static_cast<std::uint32_t>(::getpid()) || holder_is_gone(lease);
  } else {
    take = session::lease_file_is_stale(path, kOtherHostLeaseSecs);
  }
  if (!take) return std::unexpected(locked_by(session_id, lease));
  return platform::replace_file(path, bytes, {});
}

// Step 2: no readable lease; create it, or judge the one that appeared.
Result<void> create_or_judge(const std::filesystem::path& path, std::string_view session_id,
                             std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.valid()) {
    auto written = platform::write_all(fd.get(), bytes, path);
    if (written && fd.close() != 0) written = std::unexpected(platform::io_failure("close", path));
    // A lease left half written would hold the session for no one.
    if (!written) ::unlink(path.c_str());
    return written;
  }
  if (errno != EEXIST) return std::unexpected(platform::io_failure("create", path));
  if (auto lease = read_lease(path)) return std::unexpected(locked_by(session_id, *lease));
  if (!session::lease_file_is_stale(path, kUnreadableLeaseSecs)) {
    return std::unexpected(CoreError::session_locked(std::string(session_id), 0, "unknown"));
  }
  return platform::replace_file(path, bytes, {});
}

}  // namespace

std::string lease_bytes_now() {
  const session::ProcessIdentity& self = session::host_identity();
  return LeaseInfo{static_cast<std::uint32_t>(::getpid()), self.host, now_utc(), self.process_start}.to_json();
}

Result<SessionLease> SessionLease::acquire(const std::filesystem::path& history_dir, const Uuid& id,
                                           std::string_view session_id) {
  std::filesystem::path path = session::session_file_path(history_dir, id, ".lock");
  const std::string bytes = lease_bytes_now();
  DirectoryLock lock(history_dir);
  if (lock.timed_out()) return std::unexpected(*lock.timed_out());
  auto taken = [&]() -> Result<void> {
    if (auto lease = read_lease(path)) return decide_on_holder(path, session_id, *lease, bytes);
    return create_or_judge(path, session_id, bytes);
  }();
  if (!taken) return std::unexpected(std::move(taken.error()));
  return SessionLease(std::move(path));
}

SessionLease::SessionLease(SessionLease&& other) noexcept : path_(std::exchange(other.path_, {})) {}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SessionLease::~SessionLease() { release(); }

void SessionLease::release() {
  if (path_.empty()) return;
  const std::filesystem::path path = std::exchange(path_, {});
  // Without the lock when its holder keeps it: release_lease removes only a
  // lease that still names this process.
  DirectoryLock lock(path.parent_path());
  session::release_lease(path);
}

}  // namespace tarnwick::prompt_turn
