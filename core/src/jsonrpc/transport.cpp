#include "jsonrpc/transport.hpp"

namespace asio = boost::asio;

namespace tarnwick::jsonrpc {

asio::awaitable<Result<void>> Transport::write_batch(std::vector<Outgoing> messages) {
  for (auto& message : messages) {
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
