// Starts a shell command whose group holds two processes and, beside it, a
// child that leads a group of its own the way an MCP server does; prints the
// two group ids, a line each, and waits for a signal. The termination hook must
// kill both groups before SIGINT, SIGTERM or SIGHUP end this program.
#include <unistd.h>

#include <cstdio>

#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "platform/termination_signals.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "tools/execute_command.hpp"

int main() {
  using namespace tarnwick;
  platform::run_before_termination(&platform::kill_child_groups);
  runtime::Runtime runtime(2);
  platform::SpawnOptions server;
  server.program = "sh";
  server.args = {"-c", "sleep 1000 & sleep 1000"};
  server.stdout_mode = platform::Stdio::null;
  server.stderr_mode = platform::Stdio::null;
  server.new_process_group = true;
  auto child = platform::ChildProcess::spawn(runtime.executor(), server);
  if (!child) return 1;
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  // The command names its own group (its shell's pid) on our standard
  // output, once it runs, and so once its group is registered.
  runtime::TaskGroup group(runtime.executor());
  auto run = group.spawn(tools::run_command(
      "echo $$ >/proc/$PPID/fd/1; sleep 1000 & sleep 1000", {}));
  runtime.block_on(run.join());
  return 1;
}
