/*
 * Waits for exited children by polling their pidfds on one background thread. adopt() appends a
 * child to the list under mutex_ and writes to an eventfd; run() wakes on that or on a readable
 * pidfd, reaps what has exited and copies the list afresh for the next round. The mutex is free
 * during poll, so children can be handed over while the thread sleeps.
 */
#include "platform/reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_groups.hpp"

namespace tarnwick::platform {
namespace {

// True once the child behind `pidfd` is reaped, or can never be (ECHILD:
// someone else reaped it).
bool reap(int pidfd, bool block) {
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | (block ? 0 : WNOHANG);
    // With WNOHANG, waitid also returns 0 while the child still runs, leaving si_pid at 0; that
    // field tells the two cases apart.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return true;
  }
}

struct Orphan {
  int pidfd;
  std::optional<pid_t> group;
};

// Reaps and, once reaped, takes the group out of the registry, under its lock.
bool reap(const Orphan& orphan, bool block) {
  if (!orphan.group) return reap(orphan.pidfd, block);
  // Held across both the reap and the removal, so nobody holding this lock finds a group still
  // registered whose leader this call has already reaped.
  auto lock = detail::lock_child_groups();
  if (!reap(orphan.pidfd, block)) return false;
  detail::remove_child_group_locked(*orphan.group);
  return true;
}

class Reaper {
 public:
  ~Reaper() {
    std::vector<Orphan> left;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Swapped out under the same lock that sets stopping_, so each child left is reaped either
      // by the thread or here, not by both.
      left.swap(pidfds_);
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    for (const Orphan& orphan : left) {
      reap(orphan, true);
      ::close(orphan.pidfd);
    }
  }

  void adopt(Orphan orphan) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && start_locked()) {
        pidfds_.push_back(orphan);
        orphan.pidfd = -1;
      }
    }
    if (orphan.pidfd >= 0) {
      // No thread to hand it to (shutting down, or no eventfd): the child
      // was killed, so waiting for it here is short.
      reap(orphan, true);
      ::close(orphan.pidfd);
      return;
    }
    wake();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pidfds_.size();
  }

 private:
  bool start_locked() {
    if (thread_.joinable()) return true;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // A counter too full to add to is already readable, so a write that fails for that reason
    // loses no wake-up.
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> watched;
    for (;;) {
      watched.clear();
      watched.push_back({wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (const Orphan& orphan : pidfds_) watched.push_back({orphan.pidfd, POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      if (watched[0].revents != 0) {
        // Resets the counter to 0; left unread, it would make every following poll return at once.
        std::uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // the destructor has taken the pidfds over
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        const int pidfd = watched[i].fd;
        // Looked up by descriptor because an erase shifts positions: with pidfds 7 and 9 listed,
        // reaping 7 moves 9 from index 1 to index 0.
        auto orphan = std::find_if(pidfds_.begin(), pidfds_.end(),
                                   [&](const Orphan& o) { return o.pidfd == pidfd; });
        if (orphan == pidfds_.end() || !reap(*orphan, false)) continue;
        ::close(pidfd);
        pidfds_.erase(orphan);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Orphan> pidfds_;
  int wake_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

}  // namespace

void reap_when_exited(int pidfd, std::optional<pid_t> group) { reaper().adopt({pidfd, group}); }

std::size_t children_awaiting_reaper_for_testing() { return reaper().pending(); }

}  // namespace tarnwick::platform
