// The process-wide reaper of children whose owner let go before they exited.
//
// A dropped ChildProcess has sent its child SIGKILL, but the child may take a
// moment to die (a large address space to tear down, a wait in the kernel).
// Rather than block a runtime thread on it, its pidfd is handed here: one
// thread, started on first use, polls the pidfds and reaps each child as it
// exits. At static destruction the thread stops and reaps what is left,
// waiting for it: those children were killed already.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace tarnwick::platform {

// Takes `pidfd`, the pidfd of an unreaped child of this process, reaps that
// child once it exits and closes `pidfd`. `group`: the registered process
// group the child leads (child_groups.hpp), which leaves the registry as the
// child is reaped.
void reap_when_exited(int pidfd, std::optional<pid_t> group = std::nullopt);

// Test hook: children handed over and not reaped yet.
std::size_t children_awaiting_reaper_for_testing();

}  // namespace tarnwick::platform
