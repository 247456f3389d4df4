// tarnwick-acp: serves the agent over this process's standard input and
// output, one JSON-RPC message per line, to an ACP client that started it.
//
//   tarnwick-acp [--work-dir DIR]
//
// Reads the same ~/.tarnwick/config.toml (from HOME) as the desktop program.
// The work directory, to which the file tools and session directories are
// confined, is DIR, else the configuration's `work_dir`, else the current
// directory. Standard output carries only the protocol: descriptor 1 is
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
#include "config/app_config.hpp"
#include "config/config_dir.hpp"
#include "jsonrpc/line_transport.hpp"
#include "llm/factory.hpp"
#include "mcp/manager.hpp"
#include "platform/pipe.hpp"
#include "platform/termination_signals.hpp"
#include "runtime/runtime.hpp"
#include "tools/command_groups.hpp"
#include "tools/edit_file.hpp"
#include "tools/execute_command.hpp"
#include "tools/list_dir.hpp"
#include "tools/read_file.hpp"
#include "tools/registry.hpp"
#include "tools/search.hpp"
#include "tools/write_file.hpp"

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

// The runtime from the configuration: the default provider's client, the
// built-in tools and the store's folders. (Interim: the agent core's own
// runtime builder replaces this once it is part of the build.)
Result<std::shared_ptr<acp::RuntimeState>> build_runtime(boost::asio::any_io_executor executor,
                                                         const Arguments& arguments) {
  auto dir = config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto config = AppConfig::load(*dir / "config.toml");
  if (!config) return std::unexpected(std::move(config.error()));
  auto settings = llm::resolve_model(*config, std::nullopt);
  if (!settings) return std::unexpected(std::move(settings.error()));

  auto state = std::make_shared<acp::RuntimeState>();
  std::filesystem::path work_dir = arguments.work_dir ? std::filesystem::path(*arguments.work_dir)
                                   : config->work_dir ? *config->work_dir
                                                      : std::filesystem::current_path();
  std::error_code error;
  std::filesystem::create_directories(work_dir, error);
  auto canonical = std::filesystem::canonical(work_dir, error);
  state->work_dir = (error ? work_dir : canonical).string();
  config->work_dir = state->work_dir;
  state->data_dir = config->data_dir.value_or(*dir);
  state->config_path = *dir / "config.toml";
  state->history_dir = *dir / "history";
  state->skills_dir = *dir / "skills";
  state->system_md_path = *dir / "system.md";
  std::filesystem::create_directories(state->history_dir, error);

  state->http_clients = std::make_shared<llm::HttpClientMap>(executor);
  auto http = state->http_clients->get(settings->timeout_secs);
  if (!http) return std::unexpected(std::move(http.error()));
  state->default_client = llm::build_provider_client(*settings, *http);
  state->default_settings = std::move(*settings);

  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(std::make_shared<tools::ReadFileTool>());
  registry->register_tool(std::make_shared<tools::WriteFileTool>());
  registry->register_tool(std::make_shared<tools::EditFileTool>());
  registry->register_tool(std::make_shared<tools::ListDirTool>());
  registry->register_tool(std::make_shared<tools::SearchTool>());
  if (config->allow_shell) registry->register_tool(std::make_shared<tools::ExecuteCommandTool>());
  state->tools = std::move(registry);
  state->config = std::move(*config);
  return state;
}

// Our own copy of a standard descriptor, close-on-exec and above 2.
int take_descriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

int main(int argc, char** argv) {
  platform::run_before_termination(&tools::kill_running_command_groups);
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

  int status = 0;
  {
    runtime::Runtime runtime;
    auto state = build_runtime(runtime.executor(), *arguments);
    if (!state) {
      fmt::print(stderr, "tarnwick-acp: {}\n", state.error().display());
      return 1;
    }
    auto input = platform::PipeReader::adopt(runtime.executor(), input_fd);
    auto output = platform::PipeWriter::adopt(runtime.executor(), output_fd);
    if (!input || !output) {
      fmt::print(stderr, "tarnwick-acp: standard streams: {}\n",
                 (!input ? input.error() : output.error()).display());
      return 1;
    }
    acp::ServeOptions options;
    auto transport = std::make_unique<jsonrpc::LineTransport>(std::move(*input), std::move(*output),
                                                              options.max_message_bytes);
    runtime.block_on(acp::serve_agent_connection(*state, std::move(transport), std::move(options)));
  }
  // Whatever a cancelled turn left behind goes with the program.
  tools::kill_running_command_groups();
  return status;
}
