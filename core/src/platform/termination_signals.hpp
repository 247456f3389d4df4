// A last step before the program dies of SIGINT, SIGTERM or SIGHUP.
//
// The program's entry installs one hook (the kill of every child process
// group, platform/child_groups.hpp): when one of these signals arrives, the hook
// runs on a thread of its own, not inside the signal handler, so it may take
// locks; then the signal's default action ends the program, exactly as the
// signal would have without the hook. A signal the program was started with
// ignored (nohup) stays ignored.
#pragma once

namespace tarnwick::platform {

// Installs the handlers; call once, early in `main`. The hook must not
// block for long: the program is meant to end. A second call does nothing.
void run_before_termination(void (*hook)());

}  // namespace tarnwick::platform
