/*
 * Splits a byte stream into lines: append() adds bytes at the back, next() cuts whole lines off
 * the front, and start_ <= scanned_ <= buffer size holds throughout.
 */
#include "jsonrpc/line_buffer.hpp"

#include <cstring>

namespace tarnwick::jsonrpc {

void LineBuffer::append(std::string_view bytes) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    // Both offsets shift together: with start_ 10 and scanned_ 14, dropping 10 bytes leaves 0 and
    // 4.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineBuffer::next() {
  const char* data = buffer_.data();
  const void* end = std::memchr(data + scanned_, '\n', buffer_.size() - scanned_);
  if (end == nullptr) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  const std::size_t line_end = static_cast<const char*>(end) - data;
  std::size_t text_end = line_end;
  if (text_end > start_ && data[text_end - 1] == '\r') --text_end;
  std::string line(data + start_, text_end - start_);
  start_ = scanned_ = line_end + 1;
  return line;
}

std::string LineBuffer::take_rest() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  return rest;
}

}  // namespace tarnwick::jsonrpc
