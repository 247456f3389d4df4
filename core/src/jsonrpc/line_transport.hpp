// LineTransport: newline-delimited JSON-RPC over two byte streams we hold
// (a program's own standard input and output, or the ends of a pipe): the
// side that serves a peer which started it, and the MCP client under the
// child it started (which adds only the child's end).
//
// Reading goes through an 8 KiB buffer; a line longer than the limit is not
// kept: its bytes are dropped as they arrive until its line end, and the read
// yields `Refused` (-32600, answered with a null id) in its place, so memory
// stays within the limit plus one read buffer and the stream goes on. A blank
// line carries no message. The stream's last line counts even without a line
// end.
//
// Writing puts each message on one line; a raw line break inside valid JSON
// can only be white space between tokens, so it becomes a blank.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "jsonrpc/line_buffer.hpp"
#include "jsonrpc/transport.hpp"
#include "platform/pipe.hpp"

namespace tarnwick::jsonrpc {

class LineTransport final : public Transport {
 public:
  static constexpr std::size_t kReadBufferBytes = 8 * 1024;

  LineTransport(platform::PipeReader input, platform::PipeWriter output, std::size_t max_line_bytes);

  boost::asio::awaitable<Result<std::optional<Inbound>>> read() override;
  Framing framing() const override { return Framing::lines; }
  boost::asio::awaitable<Result<void>> write(Outgoing message) override;
  // Every message on its line, in one write; a batch framed as lines as it is.
  boost::asio::awaitable<Result<void>> write_batch(const OutgoingBatch& messages) override;

 private:
  Inbound refused() const;
  boost::asio::awaitable<Result<void>> write_text(std::string_view text);

  platform::PipeReader input_;
  platform::PipeWriter output_;
  LineBuffer lines_;
  std::size_t max_line_bytes_;
  std::unique_ptr<char[]> chunk_;
  OutgoingBatch framed_{Framing::lines};  // a write's lines, when not framed already; buffers kept
  bool discarding_ = false;  // inside a line over the limit
  bool ended_ = false;
};

}  // namespace tarnwick::jsonrpc
