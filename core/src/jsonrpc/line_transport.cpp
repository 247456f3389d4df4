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

// One message as one line: a raw line break inside valid JSON text can only
// be white space between tokens. Our own writers never put one there, so
// the common case is a plain copy after two fast scans.
void append_line(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.append(text);
  if (std::memchr(text.data(), '\n', text.size()) != nullptr ||
      std::memchr(text.data(), '\r', text.size()) != nullptr) {
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                    [](char c) { return c == '\n' || c == '\r'; }, ' ');
  }
  out += '\n';
}

}  // namespace

asio::awaitable<Result<void>> LineTransport::write(Outgoing message) {
  std::string line;
  line.reserve(message.text.size() + 1);
  append_line(line, message.text);
  co_return co_await write_text(line);
}

asio::awaitable<Result<void>> LineTransport::write_batch(std::vector<Outgoing> messages) {
  std::size_t bytes = 0;
  for (const auto& message : messages) bytes += message.text.size() + 1;
  std::string lines;
  lines.reserve(bytes);
  for (const auto& message : messages) append_line(lines, message.text);
  co_return co_await write_text(lines);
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
