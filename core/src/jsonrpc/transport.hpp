// Transport: how whole JSON-RPC messages travel between the two peers.
//
// Framing is the transport's: lines over a pipe, frames over a WebSocket, one
// HTTP exchange per message. The connection (connection.hpp) sees only whole
// message texts. A transport is owned by one Connection, which reads from one
// task and writes from another: `read` and `write` may run at the same time,
// but neither runs twice at once. Both honour their coroutine's cancellation
// slot (a cancelled wait throws operation_aborted and loses nothing that a
// later call would have seen). Destroying the transport releases everything
// it owns (pipes, a child process, sockets, HTTP exchanges).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "jsonrpc/message.hpp"
#include "runtime/channel.hpp"

namespace tarnwick::jsonrpc {

// One message on its way out. `request_id` names the request it carries, for
// transports that deliver each message separately (and may learn that one
// will never be answered).
struct Outgoing {
  std::string text;
  std::optional<Id> request_id;
};

// How a batch lays out its messages: back to back, or each on a line of its
// own as it is queued (a raw line break inside it made a blank, since in
// valid JSON text it can only be white space between tokens, and '\n'
// after it), so that a line-based transport writes the bytes as they are.
enum class Framing : std::uint8_t { none, lines };

// Messages on their way out, in the order queued, their texts back to back in
// one buffer: queueing one costs a copy into it and no allocation of its own
// (a streamed turn queues one notification per model delta).
class OutgoingBatch {
 public:
  explicit OutgoingBatch(Framing framing = Framing::none) : framing_(framing) {}

  // Queues one message whose text is the concatenation of `pieces`.
  void add(std::initializer_list<std::string_view> pieces, std::optional<Id> request_id = std::nullopt);
  // Queues one message that `write(buffer)` appends to the batch's own
  // buffer, so that a sender with a fast path of its own writes its text in
  // place, with no text of its own first. The text must hold no raw line
  // break (checked in debug builds): framing has nothing to look for.
  template <class Write>
  void add_written(Write&& write) {
    [[maybe_unused]] const std::size_t start = bytes_.size();
    std::forward<Write>(write)(bytes_);
    assert(std::string_view(bytes_).substr(start).find_first_of("\r\n") == std::string_view::npos);
    end_message();
  }
  // Queues every message of `other` (of the same framing) after these, and
  // empties it.
  void take_all(OutgoingBatch& other);

  Framing framing() const { return framing_; }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Bytes queued, line ends included.
  std::size_t byte_size() const { return bytes_.size(); }
  // The i-th message's text (without its line end) and the request it
  // carries, if any (see Outgoing).
  std::string_view text(std::size_t i) const;
  const Id* request_id(std::size_t i) const;
  // Every message's text in order, each followed by its line end when the
  // batch is framed as lines.
  std::string_view bytes() const { return bytes_; }
  // Empties the batch and keeps its buffers for the next one.
  void clear();

 private:
  // Records the message that ends the buffer, and ends its line.
  void end_message() {
    ends_.push_back(bytes_.size());
    if (framing_ == Framing::lines) bytes_ += '\n';
  }

  Framing framing_;
  std::string bytes_;
  // Where each message's text ends in bytes_, before any line end.
  std::vector<std::size_t> ends_;
  // The requests among them, by message index, ascending: most messages are
  // notifications and carry none.
  std::vector<std::pair<std::size_t, Id>> request_ids_;
};

// The transport knows that the request `id` will get no answer (its exchange
// failed, or ended without one): the connection fails that call with `reason`.
struct Unanswered {
  Id id;
  std::string reason;
};

// A fault the transport noticed that no call can be blamed for (the peer
// refused a notification): the connection reports it.
struct TransportFault {
  std::string what;
};

// A message the transport dropped without reading it whole (a line over the
// size limit): the connection answers it with `error` under a null id, since
// its id was never read, and goes on with the next message.
struct Refused {
  Error error;
};

// What a read yields: one whole message text, news of an unanswered request,
// a fault to report, or a message refused unread.
using Inbound = std::variant<std::string, Unanswered, TransportFault, Refused>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The next inbound item; std::nullopt when the peer ended the stream in an
  // orderly way; an error when the transport failed (the error's text says
  // why the connection ended). After either, `read` is not called again.
  virtual boost::asio::awaitable<Result<std::optional<Inbound>>> read() = 0;

  // How the connection lays out the batches it hands to write_batch.
  virtual Framing framing() const { return Framing::none; }

  // Hands one message to the peer. An error ends the connection.
  virtual boost::asio::awaitable<Result<void>> write(Outgoing message) = 0;

  // Hands several messages to the peer in order, as the connection found
  // them queued; a transport that can send them together overrides it. The
  // default writes them one by one and stops at the first error. The caller
  // keeps `messages` alive and unchanged until the write completes.
  virtual boost::asio::awaitable<Result<void>> write_batch(const OutgoingBatch& messages);
};

// A transport over two channels of whole messages, one message per item: for
// peers whose framing lives elsewhere (a WebSocket bridge) and for tests.
// The stream ends when every sender of `inbound` is gone; a write fails once
// the receiver of `outbound` is gone.
class ChannelTransport final : public Transport {
 public:
  ChannelTransport(runtime::Receiver<std::string> inbound, runtime::Sender<std::string> outbound)
      : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}

  boost::asio::awaitable<Result<std::optional<Inbound>>> read() override;
  boost::asio::awaitable<Result<void>> write(Outgoing message) override;

 private:
  runtime::Receiver<std::string> inbound_;
  runtime::Sender<std::string> outbound_;
};

// Two ChannelTransports wired to each other.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> channel_transport_pair();

}  // namespace tarnwick::jsonrpc
