// tarnwick-acp: serves the agent over this process's standard input and
// output, one JSON-RPC message per line, to an ACP client that started it.
//
//   tarnwick-acp [--work-dir DIR]
//
// Reads the same ~/.tarnwick/config.toml (from HOME) as the desktop program.
// The work directory, to which the file tools and session directories are
// confined, is DIR, else the configuration's `work_dir`, else the current
// directory. A failing build (configuration, work directory, provider) is
// reported on standard error with exit status 1. Standard output carries
// only the protocol: descriptor 1 is
// pointed at standard error once the protocol has its own copy.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "acp/agent_server.hpp"
#include "agent_runtime/agent_build.hpp"
#include "jsonrpc/line_transport.hpp"
#include "platform/child_groups.hpp"
#include "platform/pipe.hpp"
#include "platform/termination_signals.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace tarnwick;

struct Arguments {
  std::optional<std::string> work_dir;
};

Result<Arguments> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--work-dir" && i + 1 < argc) {
      out.work_dir = argv[++i];
    } else if (arg.starts_with("--work-dir=")) {
      out.work_dir = std::string(arg.substr(11));
    } else {
      return std::unexpected(CoreError::invalid_argument(fmt::format("unknown argument '{}'", arg)));
    }
  }
  return out;
}

// Our own copy of a standard descriptor, close-on-exec and above 2.
int take_descriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

int main(int argc, char** argv) {
  platform::run_before_termination(&platform::kill_child_groups);
  auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    fmt::print(stderr, "tarnwick-acp: {}\nusage: tarnwick-acp [--work-dir DIR]\n", arguments.error().display());
    return 2;
  }
  const int input_fd = take_descriptor(STDIN_FILENO);
  const int output_fd = take_descriptor(STDOUT_FILENO);
  if (input_fd < 0 || output_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("tarnwick-acp: standard streams");
    return 1;
  }
  // A streamed turn queues its updates faster than the writer gets turns on
  // the one I/O thread; each turn writes only what the pipe takes, so a
  // larger pipe (where allowed; not a pipe: no harm) keeps the queue short.
  (void)::fcntl(output_fd, F_SETPIPE_SZ, 1 << 20);

  {
    // One client per process: a single I/O thread serves it without handing
    // every streamed update from thread to thread (the blocking pool still
    // takes the file and store work).
    runtime::Runtime async_runtime(1);
    agent_runtime::AgentBuildOptions build;
    if (arguments->work_dir) build.work_dir = *arguments->work_dir;
    auto state = async_runtime.block_on(agent_runtime::build_runtime_state(std::move(build)));
    if (!state) {
      fmt::print(stderr, "tarnwick-acp: {}\n", state.error().display());
      return 1;
    }
    auto input = platform::PipeReader::adopt(async_runtime.executor(), input_fd);
    auto output = platform::PipeWriter::adopt(async_runtime.executor(), output_fd);
    if (!input || !output) {
      fmt::print(stderr, "tarnwick-acp: standard streams: {}\n",
                 (!input ? input.error() : output.error()).display());
      return 1;
    }
    acp::ServeOptions options;
    auto transport = std::make_unique<jsonrpc::LineTransport>(std::move(*input), std::move(*output),
                                                              options.max_message_bytes);
    async_runtime.block_on(acp::serve_agent_connection(*state, std::move(transport), std::move(options)));
  }
  // Whatever a cancelled turn left behind goes with the program.
  platform::kill_child_groups();
  return 0;
}
