// execute_command's own cost per command: 200 `true` commands through the
// tool (arguments read, sh -c in a new process group with two pipes and
// /dev/null, pidfd wait on Asio, time-out and cancellation races, group
// registry) against the same 200 `sh -c true` from a plain posix_spawn and
// waitpid loop. The two sides alternate, rounds apart, and the medians are
// compared; the goal is a ratio of at most 1.5.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/runtime.hpp"
#include "tools/execute_command.hpp"

extern char** environ;

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kCommands = 200;
constexpr int kRounds = 7;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
  }
}

double plain_loop() {
  char sh[] = "sh";
  char dash_c[] = "-c";
  char command[] = "true";
  char* argv[] = {sh, dash_c, command, nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < kCommands; ++i) {
    pid_t pid = -1;
    check(::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0, "posix_spawnp");
    int status = 0;
    check(::waitpid(pid, &status, 0) == pid && status == 0, "waitpid");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double through_tool(runtime::Runtime& runtime) {
  const auto start = Clock::now();
  runtime.block_on([]() -> boost::asio::awaitable<void> {
    tools::ExecuteCommandTool tool;
    tools::ToolContext context;
    for (int i = 0; i < kCommands; ++i) {
      auto result = co_await tool.call(R"({"command":"true"})", context);
      check(result && result->empty(), "execute_command");
    }
  }());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  runtime::Runtime runtime(2);
  plain_loop();  // warm the caches and the shell's pages
  through_tool(runtime);
  std::vector<double> plain;
  std::vector<double> tool;
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(plain_loop());
    tool.push_back(through_tool(runtime));
  }
  const double plain_median = median(plain);
  const double tool_median = median(tool);
  std::printf("%d x `true`, median of %d rounds\n", kCommands, kRounds);
  std::printf("  posix_spawn + waitpid of sh -c: %8.2f ms  (%6.1f us per command)\n",
              plain_median * 1e3, plain_median * 1e6 / kCommands);
  std::printf("  execute_command tool:           %8.2f ms  (%6.1f us per command)\n",
              tool_median * 1e3, tool_median * 1e6 / kCommands);
  std::printf("  ratio tool / plain:             %8.2f  (goal <= 1.50)\n", tool_median / plain_median);
  return 0;
}
