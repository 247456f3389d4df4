// The process groups led by children of this process, so that the program
// can kill every one of them when it ends.
//
// A child spawned as the leader of a new process group (platform/process.hpp)
// is registered here from its start until its leader is reaped. Reaping and
// leaving the registry happen under the registry's lock, and so does the
// kill-all sweep: a group id in the registry always names our own group,
// never a recycled id that now belongs to someone else. For the same reason
// a group is only ever signalled before its leader is reaped.
//
// `kill_child_groups` is the program's exit step (shell commands and MCP
// servers alike); the agent's entry also runs it before SIGINT, SIGTERM or
// SIGHUP end the program (platform/termination_signals.hpp).
//
// Thread safety: every function may be called from any thread; the lock is
// held for one registration, one reap or the kill-all sweep, never across a
// wait.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace tarnwick::platform {

// Sends SIGKILL to every registered group (a failing kill is ignored). The
// groups stay registered until their leaders are reaped.
void kill_child_groups();

// Test hook: the registered groups, in ascending order.
std::vector<pid_t> child_groups_for_testing();

namespace detail {

// For process.cpp and the reaper: the registry's lock, and changes made
// while holding it.
std::unique_lock<std::mutex> lock_child_groups();
void add_child_group_locked(pid_t group);
void remove_child_group_locked(pid_t group);

}  // namespace detail

}  // namespace tarnwick::platform
