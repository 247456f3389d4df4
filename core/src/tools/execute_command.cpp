#include "tools/execute_command.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/process.hpp"
#include "runtime/race.hpp"
#include "text/utf8.hpp"
#include "tool_api/arguments.hpp"

namespace asio = boost::asio;

namespace tarnwick::tools {
namespace {

constexpr std::size_t kReadChunkBytes = 8192;
// How long a killed run waits for its child before leaving it to the reaper.
constexpr std::chrono::seconds kKillWait{5};

// What one output stream has delivered so far.
struct StreamCapture {
  std::string bytes;
  bool truncated = false;
};

// Reads one stream until its end or its cap. Reaching the cap closes our end
// at once: a command that keeps writing then meets a broken pipe instead of
// filling memory here. A read error ends the stream quietly, keeping what
// was read.
asio::awaitable<void> capture(std::optional<platform::PipeReader> reader, StreamCapture* stream,
                              std::size_t cap) {
  if (!reader) co_return;
  std::array<char, kReadChunkBytes> chunk;
  for (;;) {
    auto got = co_await reader->read_some(chunk);
    if (!got || *got == 0) co_return;
    const std::size_t room = cap - stream->bytes.size();
    stream->bytes.append(chunk.data(), std::min(*got, room));
    if (stream->bytes.size() == cap) {
      stream->truncated = true;
      reader->close();
      co_return;
    }
  }
}

// Both streams to their end, then the child's exit.
asio::awaitable<Result<platform::ExitStatus>> output_then_exit(platform::ChildProcess* child,
                                                               StreamCapture* out,
                                                               StreamCapture* err,
                                                               std::size_t cap) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, capture(child->take_stdout(), out, cap), asio::deferred),
      asio::co_spawn(executor, capture(child->take_stderr(), err, cap), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return co_await child->wait();
}

std::string render(const StreamCapture& stream, bool truncated, std::size_t cap) {
  std::string text = text::decode_utf8_lossy(stream.bytes);
  if (truncated) text += fmt::format("\n[output truncated at {} bytes]\n", cap);
  return text;
}

// A time limit as people write it: "120s", "1.5s", "250ms".
std::string format_duration(runtime::Clock::duration limit) {
  struct Unit {
    std::int64_t nanoseconds;
    int digits;
    const char* name;
  };
  static constexpr std::array<Unit, 4> kUnits = {
      {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}}};
  const std::int64_t total = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  for (const Unit& unit : kUnits) {
    if (total < unit.nanoseconds && unit.nanoseconds != 1) continue;
    std::string text = fmt::format("{}", total / unit.nanoseconds);
    if (const std::int64_t rest = total % unit.nanoseconds; rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return "0ns";
}

// Kills a run that timed out or was cancelled: the group, the child itself
// if it is not reaped yet, then a bounded wait for the child. A child still
// there after that is left to the platform's reaper when it is dropped.
asio::awaitable<void> kill_run(platform::ChildProcess& child, runtime::Clock clock) {
  (void)child.kill_group(SIGKILL);
  (void)child.kill(SIGKILL);
  (void)co_await runtime::with_timeout(clock, kKillWait, child.wait());
}

CoreError command_error(std::string text) { return CoreError::tool_execution_error(std::move(text)); }

// The operating system's text of a platform failure.
std::string system_text(const CoreError& error) {
  return error.source() != nullptr ? error.source()->display() : error.display();
}

}  // namespace

asio::awaitable<Result<std::string>> run_command(std::string command, CommandOptions options) {
  platform::SpawnOptions spawn;
  spawn.program = "sh";
  spawn.args = {"-c", std::move(command)};
  if (!options.cwd.empty()) spawn.cwd = options.cwd;
  spawn.stdin_mode = platform::Stdio::null;
  spawn.stdout_mode = platform::Stdio::pipe;
  spawn.stderr_mode = platform::Stdio::pipe;
  spawn.new_process_group = true;
  auto child = platform::ChildProcess::spawn(co_await asio::this_coro::executor, std::move(spawn));
  if (!child) {
    co_return std::unexpected(
        command_error(fmt::format("Failed to execute command: {}", system_text(child.error()))));
  }
  // From here until the child is reaped its group is registered for the
  // program's exit step; an abandoned run drops the child, group and all.
  const std::size_t cap = options.max_output_bytes;
  StreamCapture out;
  StreamCapture err;
  auto outcome = co_await runtime::until_cancelled(
      options.cancel, runtime::with_timeout(options.clock, options.timeout,
                                            output_then_exit(&*child, &out, &err, cap)));

  if (!outcome) {
    co_await kill_run(*child, options.clock);
    co_return std::unexpected(command_error("Command cancelled."));
  }
  if (!*outcome) {
    co_await kill_run(*child, options.clock);
    co_return std::unexpected(command_error(fmt::format(
        "Command timed out after {} and was killed.\nStdout: {}\nStderr: {}",
        format_duration(options.timeout), render(out, out.bytes.size() >= cap, cap),
        render(err, err.bytes.size() >= cap, cap))));
  }
  auto& status = **outcome;
  if (!status) {
    (void)child->kill_group(SIGKILL);
    co_return std::unexpected(command_error(
        fmt::format("Failed to wait for command: {}", system_text(status.error()))));
  }
  if (status->success()) co_return render(out, out.truncated, cap);
  co_return std::unexpected(command_error(fmt::format("Command failed:\nStdout: {}\nStderr: {}",
                                                      render(out, out.truncated, cap),
                                                      render(err, err.truncated, cap))));
}

ToolDefinition ExecuteCommandTool::definition() const {
  nlohmann::ordered_json parameters = {
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"description", "The shell command to execute"}}}}},
      {"required", {"command"}}};
  return make_tool_definition(
      "execute_command",
      "Execute a shell command (e.g., ls, pwd, echo). Use this for listing directories and running "
      "system commands. Commands are killed after 120 seconds and output is truncated at 64 KiB "
      "per stream.",
      std::move(parameters));
}

ToolDescriptor ExecuteCommandTool::descriptor() const {
  return {.read_only = false, .per_arguments = true, .kind = ToolKind::Execute};
}

asio::awaitable<Result<std::string>> ExecuteCommandTool::call(std::string arguments,
                                                              ToolContext context) const {
  auto args = read_arguments<ExecuteCommandArgs>(arguments);
  if (!args) co_return std::unexpected(args.error());
  CommandOptions options;
  options.cwd = std::move(context.cwd);
  options.cancel = std::move(context.cancel);
  co_return co_await run_command(std::move(args->command), std::move(options));
}

}  // namespace tarnwick::tools
