// Starts a shell command whose group holds two processes, prints that group's
// id and waits for a signal. The termination hook must kill the group before
// SIGTERM or SIGHUP end this program.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/termination_signals.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "tools/command_groups.hpp"
#include "tools/execute_command.hpp"

int main() {
  using namespace tarnwick;
  platform::run_before_termination(&tools::kill_running_command_groups);
  runtime::Runtime runtime(2);
  runtime::TaskGroup group(runtime.executor());
  auto run = group.spawn(tools::run_command("sleep 1000 & sleep 1000", {}));
  while (tools::running_command_groups_for_testing().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("%d\n", static_cast<int>(tools::running_command_groups_for_testing().front()));
  std::fflush(stdout);
  for (;;) ::pause();
}
