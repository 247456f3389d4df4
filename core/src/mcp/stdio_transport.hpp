// StdioTransport: an MCP server run as a child process, spoken to over its
// standard input and output, one JSON-RPC message per line.
//
// The lines are the shared line transport's (jsonrpc/line_transport.hpp):
// batched writes, a line over the limit refused and skipped, the last line
// counted without its line end. This class adds the child: its start, its
// standard error and how it ended.
//
// The child is started directly (no shell) with the given arguments and the
// inherited environment plus the given variables, in the program's working
// directory, as the leader of a new process group. Its standard error is read
// all the time, so that whatever the server writes there can never fill the
// pipe and stall it, and only its last `kStderrTailBytes` are kept: the
// start-up error of a server that fails quotes them (`stderr_tail`). The whole group goes with the server: destroying the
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
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "jsonrpc/line_transport.hpp"
#include "jsonrpc/transport.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_group.hpp"

namespace tarnwick::mcp {

// How much of the end of a server's standard error is kept.
inline constexpr std::size_t kStderrTailBytes = 4096;

// The end of a server's standard error, kept while the transport lives and
// as long as someone holds it after that. Any thread.
class StderrTail {
 public:
  void append(std::string_view bytes);
  // The standard error has ended (the server and every process holding it
  // are gone).
  void close() { ended_.cancel(); }
  const runtime::CancellationToken& ended() const { return ended_; }
  // The kept bytes as text (ill-formed UTF-8 replaced, white space trimmed
  // from both ends), starting at a character when the start was cut off.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string kept_;
  runtime::CancellationToken ended_;
};

struct StdioCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

class StdioTransport final : public jsonrpc::Transport {
 public:
  // Spawns the child; the spawn's IoError otherwise (nothing is left running).
  // A line longer than `max_message_bytes` is refused in place of a message.
  // `clock` times the short waits for the child's end.
  static Result<std::unique_ptr<StdioTransport>> start(boost::asio::any_io_executor executor,
                                                       StdioCommand command,
                                                       std::size_t max_message_bytes,
                                                       runtime::Clock clock);
  ~StdioTransport() override;

  // At the end of the child's output the error says how the child ended
  // ("the server exited with code 1", "... was killed by signal 9"), when it
  // has ended within a moment; the standard error's tail is then complete
  // too, unless something the child started still holds it. A write that fails because the child is gone
  // reports the same text, so the connection's reason does not depend on
  // which side noticed first.
  boost::asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> read() override;
  boost::asio::awaitable<Result<void>> write(jsonrpc::Outgoing message) override;
  jsonrpc::Framing framing() const override { return lines_.framing(); }
  boost::asio::awaitable<Result<void>> write_batch(const jsonrpc::OutgoingBatch& messages) override;

  pid_t pid() const { return child_.pid(); }
  // The end of the server's standard error so far; it goes on filling while
  // the transport lives.
  std::shared_ptr<const StderrTail> stderr_tail() const { return stderr_tail_; }

 private:
  StdioTransport(boost::asio::any_io_executor executor, platform::ChildProcess child,
                 platform::PipeReader output, platform::PipeWriter input,
                 platform::PipeReader errors, std::size_t max_message_bytes, runtime::Clock clock);
  boost::asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> ended();
  boost::asio::awaitable<Result<void>> written(Result<void> result);

  platform::ChildProcess child_;
  jsonrpc::LineTransport lines_;
  // Set once the output has ended, with how the child ended.
  runtime::CancellationToken output_ended_;
  std::mutex end_mutex_;
  std::optional<std::string> end_reason_;
  runtime::Clock clock_;
  std::shared_ptr<StderrTail> stderr_tail_ = std::make_shared<StderrTail>();
  // Reads the standard error; ends with it, or is cancelled with the transport.
  runtime::TaskGroup tasks_;
};

}  // namespace tarnwick::mcp
