#include "http/sse.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "http/http_failure.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick::http {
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

// The trimmed payload of a "data:" line's rest.
std::string data_payload(std::string_view rest) {
  // Most payloads are ASCII JSON: with the ASCII white space off both ends
  // and no byte above 0x7F left, decoding and Unicode trimming change nothing.
  std::string_view ascii = trim_ascii_white_space(rest);
  if (is_ascii(ascii)) return std::string(ascii);
  std::string payload = text::decode_utf8_lossy(rest);
  std::string_view kept = text::trim(payload);
  const std::size_t offset = static_cast<std::size_t>(kept.data() - payload.data());
  const std::size_t length = kept.size();
  payload.resize(offset + length);
  payload.erase(0, offset);
  return payload;
}

// Decoded only when it holds a byte above 0x7F.
std::string decoded(std::string_view text) {
  return is_ascii(text) ? std::string(text) : text::decode_utf8_lossy(text);
}

}  // namespace

void SseParser::append(std::string_view chunk) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
}

void SseParser::finish() {
  if (finished_) return;
  // Only an unterminated rest is completed: the end of the body is no blank
  // line, so it delivers no event.
  if (buffer_.size() > start_ && buffer_.back() != '\n') append("\n");
  finished_ = true;
}

std::optional<std::string_view> SseParser::next_line() {
  const std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string_view line(buffer_.data() + start_, end - start_);
  start_ = scanned_ = end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Result<void> SseParser::check_rest() const {
  if (buffer_.size() - start_ > max_line_bytes_) {
    return std::unexpected(CoreError::parse_error(
        fmt::format("stream line longer than {} bytes", max_line_bytes_)));
  }
  return {};
}

Result<std::optional<std::string>> SseParser::next_data() {
  constexpr std::string_view kData = "data:";
  while (auto line = next_line()) {
    // "data:" is ASCII, so testing the raw bytes is the same as testing the
    // decoded line, and lines that yield nothing need no decoding.
    if (line->starts_with(kData)) return data_payload(line->substr(kData.size()));
  }
  if (auto rest = check_rest(); !rest) return std::unexpected(std::move(rest.error()));
  return std::nullopt;
}

Result<bool> SseParser::apply_field(std::string_view line) {
  if (line.empty()) {
    const bool deliver = has_data_;
    if (!deliver) event_ = SseEvent{};
    has_data_ = false;
    return deliver;
  }
  if (line.front() == ':') return false;
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (name == "data") {
    if (has_data_) event_.data += '\n';
    event_.data += decoded(value);
    has_data_ = true;
    if (event_.data.size() > max_line_bytes_) {
      return std::unexpected(CoreError::parse_error(
          fmt::format("stream event longer than {} bytes", max_line_bytes_)));
    }
  } else if (name == "event") {
    event_.type = decoded(value);
  }
  // "id", "retry" and unknown fields change nothing a reader here uses.
  return false;
}

Result<std::optional<SseEvent>> SseParser::next_event() {
  while (auto line = next_line()) {
    auto ended = apply_field(*line);
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) {
      SseEvent event = std::move(event_);
      event_ = SseEvent{};
      return event;
    }
  }
  if (auto rest = check_rest(); !rest) return std::unexpected(std::move(rest.error()));
  return std::nullopt;
}

boost::asio::awaitable<Result<void>> SseReader::read_more() {
  auto chunk = co_await response_.read_chunk();
  if (!chunk) {
    co_return std::unexpected(
        CoreError::request_error(std::make_shared<const HttpFailure>(std::move(chunk.error()))));
  }
  if (*chunk) {
    parser_.append(**chunk);
  } else {
    parser_.finish();
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::optional<std::string>>> SseReader::next_data() {
  for (;;) {
    auto next = parser_.next_data();
    if (!next || *next) co_return next;
    if (parser_.finished()) co_return std::optional<std::string>();
    if (auto more = co_await read_more(); !more) co_return std::unexpected(std::move(more.error()));
  }
}

boost::asio::awaitable<Result<std::optional<SseEvent>>> SseReader::next_event() {
  for (;;) {
    auto next = parser_.next_event();
    if (!next || *next) co_return next;
    if (parser_.finished()) co_return std::optional<SseEvent>();
    if (auto more = co_await read_more(); !more) co_return std::unexpected(std::move(more.error()));
  }
}

}  // namespace tarnwick::http
