/*
 * Carries one message per line over a pair of byte streams. read() empties the line buffer before
 * it asks the input for more, and starts discarding when an unterminated line passes the limit;
 * both states last from one call to the next. Both write methods end in write_text(), which sends
 * either the caller's batch or the lines gathered in framed_. Those bytes must stay untouched
 * until the write completes, so writes must not overlap.
 */
#include "jsonrpc/line_transport.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace asio = boost::asio;

namespace tarnwick::jsonrpc {
namespace {

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

LineTransport::LineTransport(platform::PipeReader input, platform::PipeWriter output,
                             std::size_t max_line_bytes)
    : input_(std::move(input)),
      output_(std::move(output)),
      lines_(max_line_bytes),
      max_line_bytes_(max_line_bytes),
      chunk_(new char[kReadBufferBytes]) {}

asio::awaitable<Result<std::optional<Inbound>>> LineTransport::read() {
  for (;;) {
    if (!discarding_) {
      while (auto line = lines_.next()) {
        // next() does not check the limit: a line whose end arrived in the same chunk that took it
        // past the limit is caught here.
        if (line->size() > max_line_bytes_) co_return refused();
        if (!blank(*line)) co_return Inbound(std::move(*line));
      }
      // Once next() finds nothing, only the unterminated tail is left, so the size measured is
      // that of one line.
      if (lines_.overflowed()) {
        (void)lines_.take_rest();
        discarding_ = true;
      }
    }
    if (ended_) co_return std::nullopt;
    auto count = co_await input_.read_some(std::span<char>(chunk_.get(), kReadBufferBytes));
    if (!count) {
      co_return std::unexpected(
          CoreError::other(fmt::format("reading the input failed: {}", count.error().display())));
    }
    std::string_view bytes(chunk_.get(), *count);
    if (*count == 0) {
      ended_ = true;
      if (discarding_) co_return std::nullopt;
      std::string rest = lines_.take_rest();
      if (!blank(rest)) co_return Inbound(std::move(rest));
      co_return std::nullopt;
    }
    // With a chunk `xx\nabc`, `xx` ends the dropped line, `abc` is buffered for the next call, and
    // the refusal is returned in the dropped line's place.
    if (discarding_) {
      const void* end = std::memchr(bytes.data(), '\n', bytes.size());
      if (end == nullptr) continue;
      discarding_ = false;
      lines_.append(bytes.substr(static_cast<const char*>(end) - bytes.data() + 1));
      co_return refused();
    }
    lines_.append(bytes);
  }
}

Inbound LineTransport::refused() const {
  return Refused{Error::invalid_request(fmt::format("message longer than {} bytes", max_line_bytes_))};
}

asio::awaitable<Result<void>> LineTransport::write(Outgoing message) {
  framed_.clear();
  framed_.add({message.text});
  co_return co_await write_text(framed_.bytes());
}

asio::awaitable<Result<void>> LineTransport::write_batch(const OutgoingBatch& messages) {
  if (messages.framing() == Framing::lines) co_return co_await write_text(messages.bytes());
  framed_.clear();
  for (std::size_t i = 0; i < messages.size(); ++i) framed_.add({messages.text(i)});
  co_return co_await write_text(framed_.bytes());
}

asio::awaitable<Result<void>> LineTransport::write_text(std::string_view text) {
  auto written = co_await output_.write_all(std::span<const char>(text.data(), text.size()));
  if (!written) {
    co_return std::unexpected(
        CoreError::other(fmt::format("writing the output failed: {}", written.error().display())));
  }
  co_return Result<void>{};
}

}  // namespace tarnwick::jsonrpc
