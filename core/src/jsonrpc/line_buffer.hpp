// LineBuffer: newline-delimited framing (one JSON-RPC message per line), the
// framing of stdio peers. Bytes go in as they arrive; whole lines come out.
//
// A line is the bytes before "\n", without a "\r" just before it. Each byte
// is searched for "\n" once however the stream is chunked, and consumed lines
// are dropped in one move per append, so a long line arriving in many pieces
// costs time linear in its length. The unterminated rest is bounded: once it
// holds more than `max_line_bytes`, the stream is unusable (`overflowed`).
//
// Not thread-safe: one reader owns it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::jsonrpc {

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  void append(std::string_view bytes);
  // The next complete line; nullopt when no complete line is buffered.
  std::optional<std::string> next();
  // More than `max_line_bytes` wait without a line end.
  bool overflowed() const { return buffer_.size() - start_ > max_line_bytes_; }
  // What is buffered after the last line end (the stream's last line when it
  // ended without one); empties the buffer.
  std::string take_rest();

 private:
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet consumed
  std::size_t scanned_ = 0;  // no "\n" in [start_, scanned_)
};

}  // namespace tarnwick::jsonrpc
