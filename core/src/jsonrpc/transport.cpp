/*
 * Implements the queue that lays outgoing JSON-RPC messages end to end in one string, and the
 * transport code that depends on no particular carrier. The offsets in ends_ cut that string back
 * into messages, and request_ids_ ties some of them to a request by message index. Messages enter
 * through add or take_all; write_batch then copies them out one at a time and hands each to the
 * virtual write. The channel transport moves whole strings through a crossed pair of channels.
 */
#include "jsonrpc/transport.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>


namespace asio = boost::asio;

namespace tarnwick::jsonrpc {

namespace {

// One resize for all the pieces. (libstdc++ 12 may hand the operation more
// room than asked for: the sizes come from here.)
void append_pieces(std::string& out, std::initializer_list<std::string_view> pieces) {
  const std::size_t start = out.size();
  std::size_t size = start;
  for (std::string_view piece : pieces) size += piece.size();
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    char* at = buffer + start;
    for (std::string_view piece : pieces) at += piece.copy(at, piece.size());
    return size;
  });
}

// Our own writers never put a raw line break in a message: the common case
// is one look for each kind.
void blank_line_breaks(char* begin, char* end) {
  for (const char line_break : {'\n', '\r'}) {
    // The search resumes on the byte just blanked, which no longer matches, so the loop advances
    // without stepping the pointer.
    for (char* at = begin; (at = static_cast<char*>(std::memchr(at, line_break, end - at))) != nullptr;) *at = ' ';
  }
}

}  // namespace

void OutgoingBatch::add(std::initializer_list<std::string_view> pieces, std::optional<Id> request_id) {
  const std::size_t start = bytes_.size();
  append_pieces(bytes_, pieces);
  // The scan begins at this message: the '\n' bytes that end earlier messages lie before it and
  // must survive.
  if (framing_ == Framing::lines) blank_line_breaks(bytes_.data() + start, bytes_.data() + bytes_.size());
  // Must precede end_message: until the end is recorded, ends_.size() is this message's own index.
  if (request_id) request_ids_.emplace_back(ends_.size(), std::move(*request_id));
  end_message();
}

void OutgoingBatch::take_all(OutgoingBatch& other) {
  assert(framing_ == other.framing_);
  if (empty()) {
    std::swap(bytes_, other.bytes_);
    std::swap(ends_, other.ends_);
    std::swap(request_ids_, other.request_ids_);
  } else {
    const std::size_t offset = bytes_.size(), first = ends_.size();
    bytes_ += other.bytes_;
    // With 10 bytes queued here, an end of 4 in `other` becomes 14; the 10 already counts the line
    // ends.
    for (const std::size_t end : other.ends_) ends_.push_back(offset + end);
    for (auto& [index, id] : other.request_ids_) request_ids_.emplace_back(first + index, std::move(id));
  }
  other.clear();
}

std::string_view OutgoingBatch::text(std::size_t i) const {
  const std::size_t line_end = framing_ == Framing::lines ? 1 : 0;
  // Framed as lines, "ab" and "cde" are stored as "ab\ncde\n" with ends 2 and 6, so message 1
  // starts at 2 + 1 = 3 and is 3 long.
  const std::size_t start = i == 0 ? 0 : ends_[i - 1] + line_end;
  return std::string_view(bytes_).substr(start, ends_[i] - start);
}

const Id* OutgoingBatch::request_id(std::size_t i) const {
  // The binary search needs ascending indices, which add and take_all keep by appending.
  auto at = std::lower_bound(request_ids_.begin(), request_ids_.end(), i,
                             [](const auto& entry, std::size_t index) { return entry.first < index; });
  return at != request_ids_.end() && at->first == i ? &at->second : nullptr;
}

void OutgoingBatch::clear() {
  bytes_.clear();
  ends_.clear();
  request_ids_.clear();
}

asio::awaitable<Result<void>> Transport::write_batch(const OutgoingBatch& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Id* id = messages.request_id(i);
    Outgoing message{std::string(messages.text(i)), id ? std::optional<Id>(*id) : std::nullopt};
    auto written = co_await write(std::move(message));
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<Inbound>>> ChannelTransport::read() {
  auto message = co_await inbound_.recv();
  if (!message) co_return std::nullopt;
  co_return Inbound(std::move(*message));
}

asio::awaitable<Result<void>> ChannelTransport::write(Outgoing message) {
  if (!outbound_.send(std::move(message.text))) {
    co_return std::unexpected(CoreError::other("the peer stopped reading"));
  }
  co_return Result<void>{};
}

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> channel_transport_pair() {
  auto [a_sender, b_receiver] = runtime::unbounded_channel<std::string>();
  auto [b_sender, a_receiver] = runtime::unbounded_channel<std::string>();
  return {std::make_unique<ChannelTransport>(std::move(a_receiver), std::move(a_sender)),
          std::make_unique<ChannelTransport>(std::move(b_receiver), std::move(b_sender))};
}

}  // namespace tarnwick::jsonrpc
