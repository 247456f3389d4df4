/*
 * Runs a server as a child process and exchanges messages with it over pipes. The line transport
 * handles input and output, while a background task drains standard error into a shared
 * StderrTail. When the output ends, ended() finds out how the child ended, stores the text under
 * end_mutex_ and then cancels output_ended_. A failed write waits for that token, so both
 * directions report the same reason, provided that a read is running to notice the end.
 */
#include "mcp/stdio_transport.hpp"

#include <signal.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "runtime/race.hpp"
#include "text/utf8.hpp"

namespace asio = boost::asio;

namespace tarnwick::mcp {
namespace {

// How long the end of the output waits for the child's exit to name it.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

// Owns the pipe and a share of the tail, so neither depends on the transport's members while the
// task runs.
asio::awaitable<void> read_stderr(platform::PipeReader errors, std::shared_ptr<StderrTail> tail) {
  // Closed however this ends, a cancellation with the transport included.
  struct CloseOnExit {
    StderrTail& tail;
    ~CloseOnExit() { tail.close(); }
  } close_on_exit{*tail};
  std::array<char, 4096> chunk;
  for (;;) {
    // A read error and a read of zero bytes, the end of the pipe, both finish the task.
    auto got = co_await errors.read_some(chunk);
    if (!got || *got == 0) co_return;
    tail->append(std::string_view(chunk.data(), *got));
  }
}

}  // namespace

// Keeps `kept_` at no more than kStderrTailBytes, dropping the oldest bytes: 4000 kept plus 200
// new makes 4200, so the first 104 go.
void StderrTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // A chunk this large replaces everything kept, so the old bytes need not be joined to it first.
  if (bytes.size() >= kStderrTailBytes) {
    kept_.assign(bytes.substr(bytes.size() - kStderrTailBytes));
    return;
  }
  kept_.append(bytes);
  if (kept_.size() > kStderrTailBytes) kept_.erase(0, kept_.size() - kStderrTailBytes);
}

// Only the copy is made under the lock; decoding and trimming work on it without holding up
// append.
std::string StderrTail::text() const {
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    bytes = kept_;
  }
  // A start cut inside a character shows no replacement for its lost bytes.
  if (bytes.size() == kStderrTailBytes) {
    // A full buffer may have lost its beginning. A UTF-8 character has at most three continuation
    // bytes (10xxxxxx), so no more are skipped: the euro sign E2 82 AC cut after E2 leaves 82 AC,
    // and `lead` becomes 2.
    std::size_t lead = 0;
    while (lead < 3 && lead < bytes.size() && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) ++lead;
    bytes.erase(0, lead);
  }
  std::string text = text::decode_utf8_lossy(bytes);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Nothing but white space counts as empty, which connect_mcp_server takes as no tail to quote.
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

Result<std::unique_ptr<StdioTransport>> StdioTransport::start(asio::any_io_executor executor,
                                                              StdioCommand command,
                                                              std::size_t max_message_bytes,
                                                              runtime::Clock clock) {
  platform::SpawnOptions options;
  options.program = std::move(command.program);
  options.args = std::move(command.args);
  options.env = std::move(command.env);
  // All three streams are piped, which is what lets the take_ results below be dereferenced
  // without a test.
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  options.new_process_group = true;
  // A server started through a wrapper (a shell script, npx) goes with it.
  options.group_ends_with_leader = true;
  auto child = platform::ChildProcess::spawn(executor, std::move(options));
  if (!child) return std::unexpected(std::move(child.error()));
  auto output = child->take_stdout();
  auto input = child->take_stdin();
  auto errors = child->take_stderr();
  // The constructor is private, so std::make_unique cannot be used.
  return std::unique_ptr<StdioTransport>(
      new StdioTransport(std::move(executor), std::move(*child), std::move(*output),
                         std::move(*input), std::move(*errors), max_message_bytes, clock));
}

StdioTransport::StdioTransport(asio::any_io_executor executor, platform::ChildProcess child,
                               platform::PipeReader output, platform::PipeWriter input,
                               platform::PipeReader errors, std::size_t max_message_bytes,
                               runtime::Clock clock)
    : child_(std::move(child)),
      lines_(std::move(output), std::move(input), max_message_bytes),
      clock_(clock),
      tasks_(std::move(executor)) {
  // Started once all members exist. tasks_ is declared last and so is destroyed first, ahead of
  // the child and its pipes.
  tasks_.spawn(read_stderr(std::move(errors), stderr_tail_));
}

StdioTransport::~StdioTransport() = default;

asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> StdioTransport::read() {
  auto item = co_await lines_.read();
  // A message or an error passes through. An empty optional, the end of the output, is turned into
  // an error that says why, so callers do not see a bare end.
  if (item && !*item) co_return co_await ended();
  co_return item;
}

asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> StdioTransport::ended() {
  std::string reason;
  auto status = co_await runtime::with_timeout(clock_, kExitGrace, child_.wait());
  // The outer level is empty when the grace period ran out, the inner one when the wait itself
  // failed; either way the exit is unknown and only the closed output can be reported.
  if (!status || !*status) {
    reason = "the server closed its output";
  } else if (auto code = (*status)->code()) {
    reason = fmt::format("the server exited with code {}", *code);
  } else {
    reason = fmt::format("the server was killed by signal {}", (*status)->signal().value_or(0));
  }
  // The standard error closes with the child, unless something it started
  // holds it: then the tail is what came so far.
  (void)co_await runtime::until_cancelled(stderr_tail_->ended(), clock_.sleep(kExitGrace));
  {
    // Stored before the token is cancelled: a writer woken by it reads end_reason_ at once and
    // must find it set.
    std::lock_guard lock(end_mutex_);
    end_reason_ = reason;
  }
  output_ended_.cancel();
  co_return std::unexpected(CoreError::other(std::move(reason)));
}

asio::awaitable<Result<void>> StdioTransport::write(jsonrpc::Outgoing message) {
  co_return co_await written(co_await lines_.write(std::move(message)));
}

asio::awaitable<Result<void>> StdioTransport::write_batch(const jsonrpc::OutgoingBatch& messages) {
  co_return co_await written(co_await lines_.write_batch(messages));
}

// Replaces a write error with the child's end, if known. ended() can spend two grace periods, 500
// ms each, before it publishes the reason, so the 1500 ms wait here leaves one to spare.
asio::awaitable<Result<void>> StdioTransport::written(Result<void> result) {
  if (result) co_return result;
  // The child closed its input: its output ends too, and says how it ended.
  (void)co_await runtime::until_cancelled(output_ended_,
                                          clock_.sleep(kExitGrace + kExitGrace + kExitGrace));
  std::lock_guard lock(end_mutex_);
  if (end_reason_) co_return std::unexpected(CoreError::other(*end_reason_));
  // No reason came in time, so the write's own error stands.
  co_return result;
}

}  // namespace tarnwick::mcp
