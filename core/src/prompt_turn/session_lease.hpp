// The lease of one session across processes and hosts: the file "{id}.lock"
// in the history directory names the process that drives a turn on the
// session (format in session/lease.hpp). A prompt turn holds it from before
// the conversation is loaded until after the last save.
//
// Taking it, in order:
// 1. A readable lease naming this process (same pid and host identity) is
//    refreshed. One naming another process of this host is taken over when a
//    signal-0 probe says the process does not exist (ESRCH), or when the
//    process under that pid started more than 2 s after the lease's
//    `process_start` (the pid was reused by a later process), else refused.
//    One naming another host is taken over when the file was last modified
//    more than 1800 s ago, else refused.
// 2. With no readable lease, the file is created exclusively (mode 0666
//    before the umask) and written. When it already exists, a lease that
//    reads is refused; one that does not read is taken over when more than
//    10 s old, else refused naming pid 0 on "unknown" (a lease being written).
// Refreshing and taking over replace the file through a rename.
//
// Deciding and replacing happen under an exclusive advisory lock (flock) on
// the history directory, so that of several processes that find one stale
// lease exactly one takes it over: the others then read the winner's lease
// and are refused. Releasing takes the same lock, so it never removes a lease
// another process took over meanwhile. Where the directory cannot be locked
// (some network file systems), the steps run without it. The lock is held
// only for these few file operations, never across a turn.
//
// Failures: SessionLocked {session id, holder's pid, holder's host};
// IoError when the file cannot be created, written or replaced.
//
// Synchronous, and it may wait up to kDirectoryLockSecs for the directory's
// lock: the turn runs it on the blocking pool. When another process keeps the
// lock longer, taking fails with IoError "lock {dir}: held by another process
// for more than 5 s" and releasing goes ahead without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "text/uuid.hpp"

namespace tarnwick::prompt_turn {

inline constexpr std::uint64_t kOtherHostLeaseSecs = 1800;
inline constexpr std::uint64_t kUnreadableLeaseSecs = 10;
// The longest wait for another process's lock on the history directory.
inline constexpr std::uint64_t kDirectoryLockSecs = 5;

class SessionLease {
 public:
  // Takes the lease of session `id`; `session_id` is the id as the client
  // gave it, for SessionLocked.
  static Result<SessionLease> acquire(const std::filesystem::path& history_dir, const Uuid& id,
                                      std::string_view session_id);

  SessionLease(SessionLease&& other) noexcept;
  SessionLease& operator=(SessionLease&& other) noexcept;
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  // Releases what it still holds.
  ~SessionLease();

  // Removes the lease file when it still names this process; every error is
  // ignored. Once only; later calls do nothing.
  void release();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SessionLease(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once released
};

// The lease file's bytes naming this process, acquired now.
std::string lease_bytes_now();

}  // namespace tarnwick::prompt_turn
