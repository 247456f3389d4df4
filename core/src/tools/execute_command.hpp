// execute_command: one shell command line, run under "sh" "-c" in the
// session's current directory, in a process group of its own, stdin from the
// null device, killed after a time limit, at most `max_output_bytes` kept from
// each output stream.
//
// Every way a run ends releases its child: a normal exit reaps it; a time-out
// or a cancelled turn kills the whole process group (grandchildren included)
// and waits up to 5 seconds for the child; an abandoned run (its coroutine
// destroyed, or cancelled through its own slot) kills the group and drops the
// child, which the platform layer kills and reaps, group and all. Until the
// child is reaped its group is registered for `platform::kill_child_groups`
// (platform/child_groups.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/schema.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/clock.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

inline constexpr std::size_t kCommandMaxOutputBytes = 65536;  // 64 KiB per stream
inline constexpr std::chrono::seconds kCommandTimeout{120};

struct ExecuteCommandArgs {
  std::string command;
};
constexpr auto json_schema(json::tag_t<ExecuteCommandArgs>) {
  return json::record<ExecuteCommandArgs>(
      "ExecuteCommandArgs", json::required("command", &ExecuteCommandArgs::command));
}

// The settings of one run.
struct CommandOptions {
  // Where the command runs; empty: the program's own current directory.
  std::string cwd;
  runtime::CancellationToken cancel;
  std::size_t max_output_bytes = kCommandMaxOutputBytes;
  runtime::Clock::duration timeout = kCommandTimeout;
  // Times the limit and the bounded wait after a kill.
  runtime::Clock clock;
};

// Runs `command` (steps after reading the arguments). Completes with the
// command's standard output when it exits with 0; otherwise with
// ToolExecutionError: "Failed to execute command: {}" (the child could not
// start: the system's text), "Command failed:\nStdout: {}\nStderr: {}" (any
// other exit or a signal), "Failed to wait for command: {}", "Command timed
// out after {} and was killed.\nStdout: {}\nStderr: {}" or "Command
// cancelled.". Each stream is decoded as UTF-8 (U+FFFD for bad bytes) and,
// when its cap was reached, followed by "\n[output truncated at {} bytes]\n".
boost::asio::awaitable<Result<std::string>> run_command(std::string command,
                                                        CommandOptions options);

class ExecuteCommandTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  // Reads ExecuteCommandArgs, then `run_command` in the context's `cwd`
  // with its `cancel` token, 64 KiB per stream and 120 seconds.
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 0, per_arguments 1, kind execute}: "allow always" applies to
  // the exact command text only.
  ToolDescriptor descriptor() const override;
};

}  // namespace tarnwick::tools
