// StdioTransport: an MCP server run as a child process, spoken to over its
// standard input and output, one JSON-RPC message per line.
//
// The child is started directly (no shell) with the given arguments and the
// inherited environment plus the given variables, in the program's working
// directory, as the leader of a new process group. Its standard error goes to
// the null device: whatever the server writes there can never fill a pipe
// and stall it. The whole group goes with the server: destroying the
// transport kills it (SIGKILL) and reaps the child, and when the child is
// found to have exited, the rest of its group is killed before it is reaped,
// so that a server started through a wrapper (a shell script, npx) goes with
// its wrapper. Until then the group is registered for the program's exit
// step (platform/child_groups.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "jsonrpc/line_buffer.hpp"
#include "jsonrpc/transport.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "runtime/cancellation_token.hpp"

namespace tarnwick::mcp {

struct StdioCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

class StdioTransport final : public jsonrpc::Transport {
 public:
  // Spawns the child; the spawn's IoError otherwise (nothing is left running).
  // A line longer than `max_message_bytes` ends the stream.
  static Result<std::unique_ptr<StdioTransport>> start(boost::asio::any_io_executor executor,
                                                       StdioCommand command,
                                                       std::size_t max_message_bytes);
  ~StdioTransport() override;

  // At the end of the child's output the error says how the child ended
  // ("the server exited with code 1", "... was killed by signal 9"), when it
  // has ended within a moment. A write that fails because the child is gone
  // reports the same text, so the connection's reason does not depend on
  // which side noticed first.
  boost::asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> read() override;
  boost::asio::awaitable<Result<void>> write(jsonrpc::Outgoing message) override;

  pid_t pid() const { return child_.pid(); }

 private:
  StdioTransport(platform::ChildProcess child, platform::PipeReader output,
                 platform::PipeWriter input, std::size_t max_message_bytes);
  boost::asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> ended();

  platform::ChildProcess child_;
  platform::PipeReader output_;
  platform::PipeWriter input_;
  jsonrpc::LineBuffer lines_;
  std::size_t max_message_bytes_;
  std::unique_ptr<char[]> chunk_;
  // Set once the output has ended, with how the child ended.
  runtime::CancellationToken output_ended_;
  std::mutex end_mutex_;
  std::optional<std::string> end_reason_;
};

}  // namespace tarnwick::mcp
