#include "llm/sse.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick::llm {
namespace {

// The ASCII members of Unicode White_Space: tab, LF, VT, FF, CR and space.
bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t i = 0;
  std::uint64_t any_high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any_high |= word;
  }
  for (; i < text.size(); ++i) any_high |= static_cast<unsigned char>(text[i]);
  return (any_high & kHighBits) == 0;
}

}  // namespace

void SseLineBuffer::append(std::string_view chunk) {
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
    std::string_view rest = line.substr(kData.size());
    // Most payloads are ASCII JSON: with the ASCII white space off both ends
    // and no byte above 0x7F left, decoding and Unicode trimming change nothing.
    std::string_view ascii = trim_ascii_white_space(rest);
    if (is_ascii(ascii)) return std::string(ascii);
    std::string payload = text::decode_utf8_lossy(rest);
    std::string_view kept = text::trim(payload);
    std::size_t offset = static_cast<std::size_t>(kept.data() - payload.data());
    std::size_t length = kept.size();
    payload.resize(offset + length);
    payload.erase(0, offset);
    return payload;
  }
}

Result<std::optional<std::string>> SseLineBuffer::next() {
  if (auto payload = next_payload()) return payload;
  if (buffer_.size() - start_ > MAX_SSE_LINE_BYTES) {
    return std::unexpected(CoreError::parse_error(
        fmt::format("stream line longer than {} bytes", MAX_SSE_LINE_BYTES)));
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
      co_return std::unexpected(CoreError::request_error(
          std::make_shared<const http::HttpFailure>(std::move(chunk.error()))));
    }
    if (*chunk) {
      lines_.append(**chunk);
    } else {
      lines_.finish();
    }
  }
}

}  // namespace tarnwick::llm
