#include "jsonrpc/line_transport.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  const std::string input = "{\"a\":1}\r\n\n  \n" + huge + "\n{\"b\":2}\n" + std::string(40, 'y') + "\n{\"c\":3}";
  const std::vector<std::string> expected = {"{\"a\":1}", "<refused>", "{\"b\":2}", "<refused>", "{\"c\":3}"};
  // Whole, in the read buffer's size, and byte by byte for the short parts.
  for (std::size_t piece : {input.size(), std::size_t{8192}, std::size_t{7}}) {
    EXPECT_EQ(read_all(input, piece, 32), expected) << piece;
  }
}

}  // namespace
}  // namespace tarnwick::jsonrpc
