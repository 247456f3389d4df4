// Server-sent events as the model clients read them: one payload per "data:"
// line, in order. Payloads of one event are not joined, blank lines do not
// delimit events and event names are not reported; what a payload means
// ("[DONE]", a JSON chunk) is each client's business.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "http/http_client.hpp"

namespace tarnwick::llm {

namespace asio = boost::asio;

// The largest unterminated rest of a line the reader holds before it gives up.
inline constexpr std::size_t MAX_SSE_LINE_BYTES = 1048576;

// The line rule without the I/O: bytes go in as they arrive, payloads come out
// once their line is complete. A line is the bytes up to and including "\n",
// decoded as UTF-8 with ill-formed sequences replaced by U+FFFD. A line that
// starts with "data:" yields the rest of it with Unicode white space trimmed
// from both ends ("\r" and the "\n" included); every other line (comments,
// event, id and retry fields, blank lines) yields nothing.
//
// Each byte is searched for "\n" once, however the stream is chunked, and
// consumed lines are dropped in one move per appended chunk, so a long line
// arriving in many chunks costs time linear in its length.
class SseLineBuffer {
 public:
  void append(std::string_view chunk);
  // The body has ended: a last line without "\n" is completed.
  void finish();
  bool finished() const { return finished_; }
  // The next payload among the complete lines buffered; nullopt when no
  // complete line is left (more bytes are needed, or the stream is over when
  // finished()); ParseError when the unterminated rest exceeds
  // MAX_SSE_LINE_BYTES. A line completed in the same chunk as its over-long
  // start is taken before the limit is checked.
  Result<std::optional<std::string>> next();

 private:
  std::optional<std::string> next_payload();

  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet consumed
  std::size_t scanned_ = 0;  // no "\n" in [start_, scanned_)
  bool finished_ = false;
};

// Reads one streamed response body as server-sent events. Owned by the task
// running one streaming call; not shareable.
class SseReader {
 public:
  explicit SseReader(http::HttpResponse response) : response_(std::move(response)) {}

  // The next data payload (possibly empty), nullopt at the end of the stream,
  // or an error: RequestError when reading the body fails (reset, time-out),
  // ParseError "stream line longer than 1048576 bytes" when more than
  // MAX_SSE_LINE_BYTES arrive without a "\n". After the end or an error the
  // reader must not be used again.
  asio::awaitable<Result<std::optional<std::string>>> next_data();

 private:
  http::HttpResponse response_;
  SseLineBuffer lines_;
};

}  // namespace tarnwick::llm
