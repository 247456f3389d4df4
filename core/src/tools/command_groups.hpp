// The process groups of the shell commands running right now, so that the
// program can kill every one of them when it exits.
//
// A run of `execute_command` registers its group when the child has started
// and removes it when it is finished with the child (normal exit, after a
// kill, or when the run is abandoned). `kill_running_command_groups` is the
// application's exit step; the program's entry also runs it before SIGTERM or
// SIGHUP end the program (platform/termination_signals.hpp).
//
// Thread safety: every function may be called from any thread; the set's
// lock is held for one insertion, one removal or the kill-all sweep, never
// across a wait.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tarnwick::tools {

// Sends SIGKILL to every registered process group (a failing kill is
// ignored) and leaves the set unchanged.
void kill_running_command_groups();

// Test hook: the registered groups, in ascending order.
std::vector<pid_t> running_command_groups_for_testing();

// One run's registration. Armed between `arm` and `disarm`; only an armed
// guard kills or unregisters. Destroying an armed guard (the run was
// abandoned) sends SIGKILL to the group and unregisters it.
class CommandGroupGuard {
 public:
  CommandGroupGuard() = default;
  ~CommandGroupGuard();
  CommandGroupGuard(const CommandGroupGuard&) = delete;
  CommandGroupGuard& operator=(const CommandGroupGuard&) = delete;

  // Registers `group` (a positive process-group id) and arms the guard.
  void arm(pid_t group);
  // Sends SIGKILL to the group if armed; stays armed.
  void kill() const;
  // Unregisters the group and disarms; nothing is killed.
  void disarm();
  bool armed() const { return armed_; }

 private:
  pid_t group_ = 0;
  bool armed_ = false;
};

}  // namespace tarnwick::tools
