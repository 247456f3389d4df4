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
        if (line->size() > max_line_bytes_) co_return refused();
        if (!blank(*line)) co_return Inbound(std::move(*line));
      }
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

namespace {

bool has_line_break(std::string_view text) {
  return std::memchr(text.data(), '\n', text.size()) != nullptr ||
         std::memchr(text.data(), '\r', text.size()) != nullptr;
}

// One message as one line: a raw line break inside valid JSON text can only
// be white space between tokens. Our own writers never put one there, so
// the common case is a plain copy (`checked`: the caller found none).
void append_line(std::string& out, std::string_view text, bool checked) {
  const std::size_t at = out.size();
  out.append(text);
  if (!checked && has_line_break(text)) {
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                    [](char c) { return c == '\n' || c == '\r'; }, ' ');
  }
  out += '\n';
}

}  // namespace

asio::awaitable<Result<void>> LineTransport::write(Outgoing message) {
  outgoing_lines_.clear();
  append_line(outgoing_lines_, message.text, false);
  co_return co_await write_text(outgoing_lines_);
}

asio::awaitable<Result<void>> LineTransport::write_batch(const OutgoingBatch& messages) {
  // One look at the whole batch spares one per message.
  const bool checked = !has_line_break(messages.bytes());
  outgoing_lines_.clear();
  outgoing_lines_.reserve(messages.bytes().size() + messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) append_line(outgoing_lines_, messages.text(i), checked);
  co_return co_await write_text(outgoing_lines_);
}

asio::awaitable<Result<void>> LineTransport::write_text(const std::string& text) {
  auto written = co_await output_.write_all(std::span<const char>(text.data(), text.size()));
  if (!written) {
    co_return std::unexpected(
        CoreError::other(fmt::format("writing the output failed: {}", written.error().display())));
  }
  co_return Result<void>{};
}

}  // namespace tarnwick::jsonrpc
