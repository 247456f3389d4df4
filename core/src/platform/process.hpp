// ChildProcess: one child process the program started, owned until it is
// reaped. Used by the shell command tool (a command line under "sh" "-c", in
// a process group of its own, stdin from the null device) and by MCP servers
// over stdio (stdin and stdout as pipes carrying the protocol).
//
// Starting (`spawn`): posix_spawn, searching PATH when the program names no
// directory. The child gets exactly the standard streams asked for and no
// other descriptor of this process (everything from 3 up is closed in it,
// whatever close-on-exec state it had), every signal at its default action
// and an empty signal mask, so that a SIGPIPE or SIGINT this process ignores
// or blocks does not leak into it. Our ends of its pipes and the pidfd
// through which we watch it are close-on-exec, so no other child inherits
// them either: a sibling holding a copy of a pipe's write end would keep the
// reader from ever seeing end of file.
//
// Ending: the owner waits (`wait`) and so reaps the child. Destroying a
// ChildProcess that has not been reaped sends SIGKILL to the child and to
// the group it leads, if any (once the leader is reaped its group id may be
// recycled, so the group is never signalled after that), and reaps it, at
// once when it is already gone, else on the process-wide reaper thread as
// soon as it exits. No child is ever left a zombie, and no runtime thread
// blocks on one. Pipes not taken by the owner close with the object.
//
// Failures are values: `IoError` wrapping the operating system's error (its
// `source()->display()` is the system's text, e.g. "No such file or directory
// (os error 2)"). A NUL byte inside the program, an argument, an environment
// entry or the working directory fails the spawn with the text "nul byte
// found in provided data"; nothing is started.
//
// Thread safety: one owner at a time; `wait` is awaited by one coroutine at
// a time and the object must outlive that wait. Moving the object is fine
// while nothing is awaited on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "platform/pipe.hpp"

namespace tarnwick::platform {

// Where one of the child's standard streams goes.
enum class Stdio : std::uint8_t {
  null,     // the null device
  pipe,     // a new pipe whose other end the ChildProcess hands out
  inherit,  // this process's own stream
};

struct SpawnOptions {
  // Run as is when it contains "/", else searched for in this process's
  // PATH (not a PATH set in `env`).
  std::string program;
  // argv[1] onwards; argv[0] is `program`.
  std::vector<std::string> args;
  // Set on top of the inherited environment, each replacing an inherited
  // variable of the same name. The environment is never cleared.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; unset: this process's own. A directory
  // that does not exist fails the spawn (ENOENT).
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // The child leads a new process group whose id is its process id. The
  // group is registered for `kill_child_groups` (child_groups.hpp) until
  // the child is reaped, and killed with the child when the ChildProcess is
  // dropped unreaped.
  bool new_process_group = false;
  // With `new_process_group`: when the leader is found to have exited, the
  // rest of its group is killed before the leader is reaped (a server
  // started through a wrapper goes with the wrapper).
  bool group_ends_with_leader = false;
};

// How a reaped child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0); }
  static ExitStatus signalled(int signal) { return ExitStatus(0, signal); }

  // Exited with code 0.
  bool success() const { return signal_ == 0 && code_ == 0; }
  // The exit code; none when a signal ended the child.
  std::optional<int> code() const { return signal_ == 0 ? std::optional<int>(code_) : std::nullopt; }
  // The signal that ended the child; none when it exited.
  std::optional<int> signal() const { return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt; }
  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(int code, int signal) : code_(code), signal_(signal) {}
  int code_;
  int signal_;
};

class ChildProcess {
 public:
  // Starts the child. Its pipes and its exit are watched on `executor`
  // (give it the calling task's executor).
  static Result<ChildProcess> spawn(boost::asio::any_io_executor executor, SpawnOptions options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Kills and reaps an unreaped child (see the top of this file).
  ~ChildProcess();

  pid_t pid() const;
  // The child's process group when it was started in a new one (its pid).
  std::optional<pid_t> process_group() const;

  // The pipe ends of the streams spawned as `Stdio::pipe`; each can be taken
  // once, to be used (and closed) by whoever takes it.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Completes when the child has exited, and reaps it; at once when it has
  // been reaped before. A cancelled wait throws operation_aborted and leaves
  // the child as it was. Fails (IoError) only when the system cannot report
  // the child's end, e.g. when something else in the process reaped it.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Reaps the child if it has exited; none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // The exit status once reaped.
  std::optional<ExitStatus> exit_status() const;

  // Sends `signal` to the child itself, through its pidfd so that it can
  // never reach another process; nothing once the child is reaped.
  Result<void> kill(int signal);
  // Sends `signal` to the child's process group (none unless it was started
  // in a new one: then the call does nothing). Nothing once the child is
  // reaped: its group id may have been given to another group since.
  Result<void> kill_group(int signal);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends `signal` to every process in group `pgid` (killpg); `pgid` must be
// positive.
Result<void> signal_process_group(pid_t pgid, int signal);

}  // namespace tarnwick::platform
