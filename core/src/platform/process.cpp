#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/child_groups.hpp"
#include "platform/os_error.hpp"
#include "platform/reaper.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace tarnwick::platform {

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool any_nul(const SpawnOptions& options) {
  if (holds_nul(options.program)) return true;
  if (options.cwd && holds_nul(*options.cwd)) return true;
  for (const auto& arg : options.args) {
    if (holds_nul(arg)) return true;
  }
  for (const auto& [name, value] : options.env) {
    if (holds_nul(name) || holds_nul(value)) return true;
  }
  return false;
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

// The inherited environment with `overrides` set on top of it.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

Result<Environment> build_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  Environment result;
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return std::unexpected(os_error(EINVAL, "environment variable name"));
    }
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& override_entry : overrides) {
      if (override_entry.first == name) replaced = true;
    }
    if (!replaced) result.entries.emplace_back(text);
  }
  // A later entry of the same name wins, as a later `set` would.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    bool repeated_later = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) {
      if (overrides[j].first == overrides[i].first) repeated_later = true;
    }
    if (!repeated_later) result.entries.push_back(overrides[i].first + "=" + overrides[i].second);
  }
  for (auto& entry : result.entries) result.pointers.push_back(entry.data());
  result.pointers.push_back(nullptr);
  return result;
}

// The child's status from waitid's report.
ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signalled(info.si_status);
}

}  // namespace

struct ChildProcess::Impl {
  explicit Impl(asio::any_io_executor executor) : pidfd(std::move(executor)) {}

  ~Impl() {
    if (status || lost || !pidfd.is_open()) return;
    // The group before its leader is reaped: afterwards its id may name
    // someone else's group.
    if (registered) {
      auto lock = detail::lock_child_groups();
      ::killpg(*group, SIGKILL);
    }
    ::pidfd_send_signal(pidfd.native_handle(), SIGKILL, nullptr, 0);
    auto reaped = reap();
    if (reaped && !*reaped) {
      // The reaper takes the registration over with the pidfd.
      reap_when_exited(pidfd.release(), registered ? group : std::nullopt);
    } else if (!reaped) {
      unregister();
    }
  }

  // The status when the child has been reaped (now or before); none while
  // it runs. A registered group leaves the registry as its leader is
  // reaped, under the registry's lock; when the group is to end with its
  // leader, the rest of it is killed first, while the id is still ours.
  Result<std::optional<ExitStatus>> reap() {
    if (status) return status;
    if (lost) return std::unexpected(os_error(ECHILD));
    std::unique_lock<std::mutex> lock;
    if (registered) lock = detail::lock_child_groups();
    const auto id = static_cast<id_t>(pidfd.native_handle());
    siginfo_t info{};
    for (;;) {
      info = {};
      const int flags = WEXITED | WNOHANG | (registered ? WNOWAIT : 0);
      if (::waitid(static_cast<idtype_t>(P_PIDFD), id, &info, flags) == 0) break;
      if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    if (registered) {
      if (end_group_with_leader) ::killpg(*group, SIGKILL);
      for (;;) {
        siginfo_t reaped{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), id, &reaped, WEXITED | WNOHANG) == 0) break;
        if (errno != EINTR) return std::unexpected(os_error(errno));
      }
      detail::remove_child_group_locked(*group);
      registered = false;
    }
    status = status_from(info);
    return status;
  }

  // Leaves the registry without reaping (the child's end is lost to us).
  void unregister() {
    if (!registered) return;
    auto lock = detail::lock_child_groups();
    detail::remove_child_group_locked(*group);
    registered = false;
  }

  pid_t pid = -1;
  std::optional<pid_t> group;
  // The group is in the registry of child groups (child_groups.hpp).
  bool registered = false;
  bool end_group_with_leader = false;
  asio::posix::stream_descriptor pidfd;
  bool lost = false;  // reaped by someone else before we could watch it
  std::optional<ExitStatus> status;
  std::optional<PipeWriter> stdin_end;
  std::optional<PipeReader> stdout_end;
  std::optional<PipeReader> stderr_end;
};

Result<ChildProcess> ChildProcess::spawn(asio::any_io_executor executor, SpawnOptions options) {
  if (any_nul(options)) {
    return std::unexpected(CoreError::io_error(IoFailure::custom("nul byte found in provided data")));
  }
  auto environment = options.env.empty() ? Result<Environment>() : build_environment(options.env);
  if (!environment) return std::unexpected(std::move(environment.error()));

  auto impl = std::make_unique<Impl>(executor);
  FileActions actions;
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions.value, options.cwd->c_str());

  // The child's ends of its pipes; ours are adopted at once, so that every
  // way out of here closes both.
  const std::array<Stdio, 3> modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  std::array<UniqueFd, 3> child_ends;
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&actions.value, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::pipe: {
        auto fds = open_pipe();
        if (!fds) return std::unexpected(std::move(fds.error()));
        if (stream == 0) {
          child_ends[0] = UniqueFd(fds->read_fd);
          auto ours = PipeWriter::adopt(executor, fds->write_fd);
          if (!ours) return std::unexpected(std::move(ours.error()));
          impl->stdin_end.emplace(std::move(*ours));
        } else {
          child_ends[stream] = UniqueFd(fds->write_fd);
          auto ours = PipeReader::adopt(executor, fds->read_fd);
          if (!ours) return std::unexpected(std::move(ours.error()));
          (stream == 1 ? impl->stdout_end : impl->stderr_end).emplace(std::move(*ours));
        }
        // dup2 onto 0 to 2 clears close-on-exec on the copy the child keeps.
        posix_spawn_file_actions_adddup2(&actions.value, child_ends[stream].get(), stream);
        break;
      }
    }
  }
  // Nothing beyond the standard streams reaches the child, not even a
  // descriptor some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes.value, &no_signals);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes.value, 0);
  }
  posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<char*> argv;
  argv.push_back(options.program.data());
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char** envp = options.env.empty() ? environ : environment->pointers.data();

  pid_t pid = -1;
  {
    // Registered at once, so that no kill-all sweep can miss the new group.
    std::unique_lock<std::mutex> lock;
    if (options.new_process_group) lock = detail::lock_child_groups();
    if (int error = ::posix_spawnp(&pid, options.program.c_str(), &actions.value,
                                   &attributes.value, argv.data(), envp)) {
      return std::unexpected(os_error(error));
    }
    if (options.new_process_group) {
      detail::add_child_group_locked(pid);
      impl->group = pid;
      impl->registered = true;
      impl->end_group_with_leader = options.group_ends_with_leader;
    }
  }
  for (auto& end : child_ends) {
    if (end.valid()) end.close();
  }

  impl->pid = pid;
  // The child stays unreaped until we wait for it, so its pid cannot be
  // reused before the pidfd is open; unless the kernel or another part of
  // the program reaped it already (SIGCHLD ignored, a waitpid(-1)): then it
  // ran and its end is lost, which `wait` reports.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0 && errno == ESRCH) {
    impl->unregister();
    impl->lost = true;
    return ChildProcess(std::move(impl));
  }
  if (pidfd < 0) {
    const int error = errno;
    if (impl->registered) ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    impl->unregister();
    return std::unexpected(os_error(error, "pidfd_open"));
  }
  boost::system::error_code watch_error;
  impl->pidfd.assign(pidfd, watch_error);
  if (watch_error) {
    if (impl->registered) ::killpg(pid, SIGKILL);
    ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    reap_when_exited(pidfd, impl->group);
    impl->registered = false;
    return std::unexpected(os_error(watch_error.value()));
  }
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return impl_->pid; }
std::optional<pid_t> ChildProcess::process_group() const { return impl_->group; }

std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(impl_->stdin_end, {}); }
std::optional<PipeReader> ChildProcess::take_stdout() { return std::exchange(impl_->stdout_end, {}); }
std::optional<PipeReader> ChildProcess::take_stderr() { return std::exchange(impl_->stderr_end, {}); }

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  Impl& impl = *impl_;
  for (;;) {
    auto reaped = impl.reap();
    if (!reaped) co_return std::unexpected(std::move(reaped.error()));
    if (*reaped) co_return **reaped;
    // A pidfd turns readable when its process exits.
    auto [error] = co_await impl.pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return std::unexpected(os_error(error.value()));
  }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return impl_->reap(); }

std::optional<ExitStatus> ChildProcess::exit_status() const { return impl_->status; }

Result<void> ChildProcess::kill(int signal) {
  if (impl_->status || impl_->lost) return {};
  if (::pidfd_send_signal(impl_->pidfd.native_handle(), signal, nullptr, 0) != 0) {
    return std::unexpected(os_error(errno, "kill"));
  }
  return {};
}

Result<void> ChildProcess::kill_group(int signal) {
  if (!impl_->group || impl_->status || impl_->lost) return {};
  return signal_process_group(*impl_->group, signal);
}

Result<void> signal_process_group(pid_t pgid, int signal) {
  if (pgid <= 0) return std::unexpected(os_error(EINVAL, "killpg"));
  if (::killpg(pgid, signal) != 0) return std::unexpected(os_error(errno, "killpg"));
  return {};
}

}  // namespace tarnwick::platform
