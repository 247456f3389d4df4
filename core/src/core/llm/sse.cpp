/*
 * Cuts a byte stream into lines and yields the trimmed text after "data:". SseReader::next_data
 * drains the line buffer before it reads another chunk. When the stream ends it calls finish, so a
 * last line without a newline still comes out, and an empty optional then marks the end.
 */
#include "core/llm/sse.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick::llm {

void SseLineBuffer::append(std::string_view chunk) {
  // Consumed lines are dropped here, once per chunk and not per line. scanned_ shifts along with
  // them, so the newline search does not start over.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
}

void SseLineBuffer::finish() {
  if (finished_) return;
  append("\n");
  finished_ = true;
}

std::optional<std::string> SseLineBuffer::next_payload() {
  constexpr std::string_view kData = "data:";
  for (;;) {
    std::size_t end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      return std::nullopt;
    }
    std::string_view line(buffer_.data() + start_, end + 1 - start_);
    start_ = scanned_ = end + 1;
    // "data:" is ASCII, so testing the raw bytes is the same as testing the
    // decoded line, and lines that yield nothing need no decoding.
    if (!line.starts_with(kData)) continue;
    std::string payload = text::decode_utf8_lossy(line.substr(kData.size()));
    std::string_view kept = text::trim(payload);
    // kept points into payload, so its offset is taken before payload changes. Cutting the tail
    // first leaves that offset valid.
    std::size_t offset = static_cast<std::size_t>(kept.data() - payload.data());
    std::size_t length = kept.size();
    payload.resize(offset + length);
    payload.erase(0, offset);
    return payload;
  }
}

Result<std::optional<std::string>> SseLineBuffer::next() {
  if (auto payload = next_payload()) return payload;
  // Reached only when no complete line is left, so the limit applies to the unfinished tail.
  if (buffer_.size() - start_ > MAX_SSE_LINE_BYTES) {
    return std::unexpected(CoreError::parse_error(fmt::format("stream line longer than {} bytes", MAX_SSE_LINE_BYTES)));
  }
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> SseReader::next_data() {
  for (;;) {
    auto next = lines_.next();
    if (!next || *next) co_return next;
    if (lines_.finished()) co_return std::optional<std::string>();
    auto chunk = co_await response_.read_chunk();
    if (!chunk) {
      co_return std::unexpected(
          CoreError::request_error(std::make_shared<const http::HttpFailure>(std::move(chunk.error()))));
    }
    if (*chunk) {
      lines_.append(**chunk);
    } else {
      lines_.finish();
    }
  }
}

}  // namespace tarnwick::llm
