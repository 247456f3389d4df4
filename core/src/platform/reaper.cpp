#include "platform/reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::platform {
namespace {

// True once the child behind `pidfd` is reaped, or can never be (ECHILD:
// someone else reaped it).
bool reap(int pidfd, bool block) {
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | (block ? 0 : WNOHANG);
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return true;
  }
}

class Reaper {
 public:
  ~Reaper() {
    std::vector<int> left;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      left.swap(pidfds_);
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    for (int pidfd : left) {
      reap(pidfd, true);
      ::close(pidfd);
    }
  }

  void adopt(int pidfd) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && start_locked()) {
        pidfds_.push_back(pidfd);
        pidfd = -1;
      }
    }
    if (pidfd >= 0) {
      // No thread to hand it to (shutting down, or no eventfd): the child
      // was killed, so waiting for it here is short.
      reap(pidfd, true);
      ::close(pidfd);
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
        for (int pidfd : pidfds_) watched.push_back({pidfd, POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      if (watched[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // the destructor has taken the pidfds over
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        const int pidfd = watched[i].fd;
        if (!reap(pidfd, false)) continue;
        ::close(pidfd);
        std::erase(pidfds_, pidfd);
      }
    }
  }

  std::mutex mutex_;
  std::vector<int> pidfds_;
  int wake_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

}  // namespace

void reap_when_exited(int pidfd) { reaper().adopt(pidfd); }

std::size_t children_awaiting_reaper_for_testing() { return reaper().pending(); }

}  // namespace tarnwick::platform
