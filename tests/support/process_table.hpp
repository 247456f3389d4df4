// What /proc says about processes, for tests that must show that no child,
// zombie or process-group member was left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace tarnwick::test {

struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // 'R', 'S', 'Z'...
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process /proc lists now (processes that vanish mid-scan are skipped).
std::vector<ProcessEntry> scan_processes();
std::optional<ProcessEntry> find_process(pid_t pid);

// This process's children, zombies included.
std::vector<ProcessEntry> children_of_this_process();
// Living (non-zombie) members of process group `group`.
std::vector<ProcessEntry> living_members_of_group(pid_t group);

// Polls until this process has no child and `group` (when given) no living
// member, or `limit` passes; true when that was reached. What dies of a
// SIGKILL is reaped by someone else a moment later, hence a bounded wait.
bool wait_until_no_children(std::chrono::milliseconds limit);
bool wait_until_group_gone(pid_t group, std::chrono::milliseconds limit);
// Polls until `pid` is gone or a zombie.
bool wait_until_dead(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tarnwick::test
