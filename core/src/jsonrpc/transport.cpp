#include "jsonrpc/transport.hpp"

#include "json/writer.hpp"

namespace asio = boost::asio;

namespace tarnwick::jsonrpc {

void OutgoingBatch::add(std::initializer_list<std::string_view> pieces,
                        std::optional<Id> request_id) {
  // One resize for all the pieces. (libstdc++ 12 may hand the operation
  // more room than asked for: the sizes come from here.)
  std::size_t size = bytes_.size();
  for (std::string_view piece : pieces) size += piece.size();
  const std::size_t start = bytes_.size();
  bytes_.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    char* at = buffer + start;
    for (std::string_view piece : pieces) at += piece.copy(at, piece.size());
    return size;
  });
  entries_.push_back(Entry{bytes_.size(), std::move(request_id)});
}

void OutgoingBatch::add_quoting(std::initializer_list<std::string_view> before, std::string_view value,
                                std::initializer_list<std::string_view> after) {
  for (std::string_view piece : before) bytes_ += piece;
  json::append_quoted(bytes_, value);
  for (std::string_view piece : after) bytes_ += piece;
  entries_.push_back(Entry{bytes_.size(), std::nullopt});
}

std::string_view OutgoingBatch::text(std::size_t i) const {
  const std::size_t start = i == 0 ? 0 : entries_[i - 1].end;
  return std::string_view(bytes_).substr(start, entries_[i].end - start);
}

void OutgoingBatch::clear() {
  bytes_.clear();
  entries_.clear();
}

asio::awaitable<Result<void>> Transport::write_batch(const OutgoingBatch& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Outgoing message{std::string(messages.text(i)), messages.request_id(i)};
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
