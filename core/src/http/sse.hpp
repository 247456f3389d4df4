// Server-sent events (a "text/event-stream" body): one line splitter and two
// views of what it splits.
//
// Lines: the bytes up to and including "\n" (a "\r" before it belongs to the
// line end; a bare "\r" ends no line), decoded as UTF-8 with ill-formed
// sequences replaced by U+FFFD. The reader holds at most the caller's
// `max_line_bytes` of a line whose "\n" has not come; a line that grows past
// that fails with ParseError "stream line longer than {} bytes" (the limit).
// A line completed in the same chunk as its over-long start is taken first.
//
// Views (a stream is read through one of them):
// - `next_data`: every "data:" line is a payload of its own, the rest of the
//   line with Unicode white space trimmed from both ends; nothing else yields
//   anything (comments, other fields, blank lines). Payloads of one event are
//   not joined. The model clients read their streams so.
// - `next_event`: events as the event-stream format assembles them. A line
//   "name:value" is a field (one space after the colon is dropped; a line
//   without a colon is a field with an empty value), a line starting with
//   ":" a comment, a blank line ends the event. The values of an event's
//   "data" fields are joined with "\n"; "event" names its type ("message"
//   when none). An event without a data field, and one the body ends inside
//   (no blank line after it), is not delivered. An event whose data grows
//   past `max_line_bytes` fails with ParseError "stream event longer than {}
//   bytes".
//
// Each byte is searched for "\n" once however the stream is chunked, and
// consumed lines leave the buffer in one move per appended chunk, so a long
// line arriving in many chunks costs time linear in its length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "http/http_client.hpp"

namespace tarnwick::http {

struct SseEvent {
  std::string type = "message";
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// The splitting and both views without the I/O: bytes go in as they arrive,
// payloads or events come out once their lines are complete.
class SseParser {
 public:
  explicit SseParser(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  void append(std::string_view chunk);
  // The body has ended: a last line without "\n" is completed.
  void finish();
  bool finished() const { return finished_; }

  // The next payload or event among the complete lines buffered; nullopt
  // when none is complete (more bytes are needed, or the stream is over once
  // finished()); ParseError past the limits.
  Result<std::optional<std::string>> next_data();
  Result<std::optional<SseEvent>> next_event();

 private:
  // The next complete line, its line end removed, not yet decoded.
  std::optional<std::string_view> next_line();
  Result<void> check_rest() const;
  // Applies one decoded line to the event being assembled; true when it ends
  // an event that is to be delivered.
  Result<bool> apply_field(std::string_view line);

  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet consumed
  std::size_t scanned_ = 0;  // no "\n" in [start_, scanned_)
  bool finished_ = false;
  // The event being assembled.
  SseEvent event_;
  bool has_data_ = false;
};

// Reads one streamed response body as server-sent events. Owned by the task
// reading the stream; not shareable.
class SseReader {
 public:
  SseReader(HttpResponse response, std::size_t max_line_bytes)
      : response_(std::move(response)), parser_(max_line_bytes) {}

  // The next data payload (possibly empty) or event, nullopt at the end of
  // the stream, or an error: RequestError wrapping the HttpFailure when
  // reading the body fails (reset, time-out), ParseError past a limit. After
  // the end or an error the reader must not be used again.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_data();
  boost::asio::awaitable<Result<std::optional<SseEvent>>> next_event();

 private:
  // Reads the next chunk into the parser; an error when reading fails.
  boost::asio::awaitable<Result<void>> read_more();

  HttpResponse response_;
  SseParser parser_;
};

}  // namespace tarnwick::http
