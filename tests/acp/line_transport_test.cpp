/*
 * Runs LineTransport over real pipes and checks its line framing in both directions. For reading,
 * a thread writes the input in pieces of a chosen size while the transport turns it into messages
 * and refusals. For writing, a Connection sends a burst through the transport while a thread
 * drains the other pipe. The helper threads are needed because a pipe holds a limited amount and a
 * full one blocks its writer. They use locals by reference, so they are joined before the results
 * are used.
 */
#include "jsonrpc/line_transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/writer.hpp"

#include "jsonrpc/connection.hpp"
#include "runtime/runtime.hpp"

namespace tarnwick::jsonrpc {
namespace {

// What the transport reads from `input`, written in pieces of `piece` bytes:
// messages as their text, refusals as "<refused>".
std::vector<std::string> read_all(const std::string& input, std::size_t piece, std::size_t limit) {
  runtime::Runtime rt(2);
  auto in = platform::open_pipe().value();
  auto out = platform::open_pipe().value();
  auto reader = platform::PipeReader::adopt(rt.executor(), in.read_fd).value();
  auto writer = platform::PipeWriter::adopt(rt.executor(), out.write_fd).value();
  ::close(out.read_fd);
  std::thread feeder([&] {
    // The last piece may be shorter: with 10 bytes and pieces of 7, the writes are 7 and 3.
    // Closing the write end afterwards is what lets the transport see the end of the stream.
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::size_t n = std::min(piece, input.size() - at);
      (void)!::write(in.write_fd, input.data() + at, n);
    }
    ::close(in.write_fd);
  });
  LineTransport transport(std::move(reader), std::move(writer), limit);
  std::vector<std::string> seen;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto item = co_await transport.read();
      // An error and the end of the stream both stop the loop, so a failed read shows up as
      // entries missing from the result.
      if (!item || !*item) break;
      if (auto* text = std::get_if<std::string>(&**item)) {
        seen.push_back(*text);
      } else if (auto* refused = std::get_if<Refused>(&**item)) {
        EXPECT_EQ(refused->error.code, kInvalidRequest);
        seen.push_back("<refused>");
      }
    }
  }());
  feeder.join();
  return seen;
}

TEST(LineTransport, AnOverlongLineIsRefusedAndTheStreamGoesOn) {
  const std::string huge(100'000, 'x');
  // With a limit of 32, the 40 bytes of y are refused just like the huge line. The carriage return
  // is dropped, the empty and the blank line yield nothing, and the last message counts although
  // no line break follows it.
  const std::string input = "{\"a\":1}\r\n\n  \n" + huge + "\n{\"b\":2}\n" + std::string(40, 'y') + "\n{\"c\":3}";
  const std::vector<std::string> expected = {"{\"a\":1}", "<refused>", "{\"b\":2}", "<refused>", "{\"c\":3}"};
  // Whole, in the read buffer's size, and byte by byte for the short parts.
  for (std::size_t piece : {input.size(), std::size_t{8192}, std::size_t{7}}) {
    EXPECT_EQ(read_all(input, piece, 32), expected) << piece;
  }
}

// A burst queued on a connection leaves in batches, each message on its own
// line (raw line breaks made blanks, a quoted value's escaped) and in order.
TEST(LineTransport, QueuedMessagesLeaveOneLineEachInOrder) {
  constexpr int kMessages = 500;
  runtime::Runtime rt(2);
  auto in = platform::open_pipe().value();
  auto out = platform::open_pipe().value();
  auto reader = platform::PipeReader::adopt(rt.executor(), in.read_fd).value();
  auto writer = platform::PipeWriter::adopt(rt.executor(), out.write_fd).value();
  std::string seen;
  std::thread drain([&] {
    char buffer[1 << 16];
    // Stops after 500 line breaks, so a message that carried a raw one would end the reading early
    // and fail the comparison below.
    while (std::count(seen.begin(), seen.end(), '\n') < kMessages) {
      const ssize_t n = ::read(out.read_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  });
  Connection connection(rt.executor(), std::make_unique<LineTransport>(std::move(reader), std::move(writer), 1024),
                        {});
  connection.start();
  const Notifier notifier = connection.notifier();
  for (int i = 0; i < kMessages; ++i) {
    // The two ways of sending alternate to show that they share one order. Here the raw "\r\n" in
    // the parameters must come out as two blanks.
    if (i % 2 == 0) {
      connection.notify("n", RawJson::trusted(fmt::format("{{\"i\":\r\n{}}}", i)));
    } else {
      // Holds the message up to the value of "s"; append_quoted adds the escaped string and then
      // the two closing braces.
      const std::string before = fmt::format(R"({{"jsonrpc":"2.0","method":"n","params":{{"i":{},"s":)", i);
      OutgoingBatch held(notifier.framing());
      held.add_written([&](std::string& out) { json::append_quoted(out, before, "line\nbreak", "}}"); });
      notifier.send_batch(held);
    }
  }
  // Everything must have been read before the shutdown, which could otherwise cut off messages
  // still queued.
  drain.join();
  ::close(in.write_fd);
  rt.block_on(connection.shutdown());
  ::close(out.read_fd);
  int line = 0;
  for (std::size_t start = 0, end; (end = seen.find('\n', start)) != std::string::npos; start = end + 1, ++line) {
    const std::string expected =
        line % 2 == 0 ? fmt::format(R"({{"jsonrpc":"2.0","method":"n","params":{{"i":  {}}}}})", line)
                      : fmt::format(R"({{"jsonrpc":"2.0","method":"n","params":{{"i":{},"s":"line\nbreak"}}}})", line);
    ASSERT_EQ(seen.substr(start, end - start), expected);
  }
  EXPECT_EQ(line, kMessages);
}

}  // namespace
}  // namespace tarnwick::jsonrpc
