// Connection: one JSON-RPC 2.0 peer over one Transport, for either role.
//
// It numbers outgoing requests and matches their answers, dispatches incoming
// requests and notifications to the owner's handlers, answers what the owner
// does not serve, and turns every fault of the peer into an answer or a
// report:
// - "ping" is answered with {} by the connection itself;
// - a request no handler serves gets -32601 "Method not found" (no data);
// - a handler that throws gets its request answered with -32603 "Internal
//   error", the exception's text as data (a bug must not leave the peer
//   waiting for ever);
// - text that is not JSON gets -32700, a message that is not a valid request
//   -32600 (with the request's id when it could be read, else null); a broken
//   response is never answered: it fails the call it names, or is reported;
// - a message longer than `max_message_bytes` ends the connection (nothing
//   tells which call it answered), as does a transport failure;
// - a peer that stops reading ends the connection once `max_queued_bytes`
//   wait to be written; requests beyond `max_concurrent_requests` being
//   served are answered with -32603 at once.
// Every report goes to `Options::on_protocol_error` and is counted.
//
// Tasks: one reads, one writes (one write in flight; later messages queue in
// order behind it) and each incoming request is served by a task of its own,
// so a slow handler holds up nothing else. Notifications are handed to their
// handler on the reading task in arrival order, before any later message is
// looked at: a notification sent before a response is seen before the call
// returns. All tasks run on strands of the executor given at construction.
//
// Starting: constructing a Connection reads and writes nothing; `start()`
// begins both. Its owner makes the connection reachable by its handlers
// first (a handle they hold), so no message is served before they can
// answer through it. Calls and notifications made before `start()` queue.
//
// Ending: the connection ends when the transport ends or fails, when a write
// fails, or on `close()`. Then every pending call completes with
// CallError::closed (also calls made later), the handlers' tasks are
// cancelled, queued messages are dropped and `wait_closed()` completes.
// `co_await shutdown()` ends it and waits until its tasks have ended and the
// transport is gone. Destroying the Connection ends it without waiting: the
// tasks stop on their own and the transport goes with the last of them.
//
// Thread safety: every member may be called from any thread or coroutine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "jsonrpc/message.hpp"
#include "jsonrpc/transport.hpp"

namespace tarnwick::runtime {
class TaskGroup;
}

namespace tarnwick::jsonrpc {

// Why a call produced no result.
class CallError {
 public:
  enum class Kind : std::uint8_t {
    remote,      // the peer answered with an error object
    closed,      // the connection ended before an answer came
    unanswered,  // the transport knows no answer will come (an HTTP exchange failed)
    malformed,   // the answer broke the protocol
  };

  static CallError remote(Error error) { return {Kind::remote, std::move(error)}; }
  // The local kinds carry their text as the message, with code 0.
  static CallError local(Kind kind, std::string text) { return {kind, Error{0, std::move(text)}}; }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The peer's error object for `remote`; the text (code 0) otherwise.
  const Error& error() const { return error_; }
  // Error::display() of the peer's error, or the local text.
  std::string display() const { return error_.display(); }

 private:
  CallError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  Error error_;
};

using CallResult = std::expected<RawJson, CallError>;

// The result read into a declared type; a result of the wrong shape fails as
// `malformed` with the reader's message.
template <class T>
std::expected<T, CallError> decode(CallResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  auto value = result->read<T>();
  if (!value) {
    return std::unexpected(CallError::local(CallError::Kind::malformed,
                                            "invalid result: " + value.error().display()));
  }
  return std::move(*value);
}

namespace detail {
struct ConnectionCore;
}

// Queues notifications on one connection for as long as its holder needs
// (a turn streaming thousands of updates), without finding the connection
// each time. It keeps the connection's shared state alive, not the
// Connection, its tasks or its transport: once the connection has ended,
// every send is false and queues nothing. Copyable; callable from any
// thread.
class Notifier {
 public:
  // As Connection::notify_text.
  bool send_text(std::initializer_list<std::string_view> pieces) const;
  // Queues every message of `batch` after those already queued, in its
  // order, and empties it; false once the connection ended (the messages
  // are dropped). One lock for the lot: a sender that gathers notifications
  // in a batch of its own (framed as framing() says) hands them over at once.
  bool send_batch(OutgoingBatch& batch) const;
  Framing framing() const;
  // False once the connection has ended. Inline, without a lock: a sender
  // that gathers its own batch asks once per message.
  bool is_open() const { return !closed_->load(std::memory_order_acquire); }

 private:
  friend class Connection;
  explicit Notifier(std::shared_ptr<detail::ConnectionCore> core);
  std::shared_ptr<detail::ConnectionCore> core_;
  const std::atomic<bool>* closed_;  // in *core_
};

class Connection {
 public:
  // What the owner serves. Either may be empty: then every request is
  // answered with -32601 and notifications are ignored.
  struct Handlers {
    // Serves one request ("ping" never reaches it); its value or error is
    // sent as the answer. Runs in a task of its own, cancelled when the
    // connection ends; return Error::method_not_found() for unknown methods.
    std::function<boost::asio::awaitable<std::expected<RawJson, Error>>(Request)> request;
    // Takes one notification on the reading task; keep it short (hand the
    // work to a channel).
    std::function<boost::asio::awaitable<void>(Notification)> notification;
  };

  struct Options {
    Handlers handlers;
    // The longest message accepted or sent; its transport bounds its own
    // buffering accordingly.
    std::size_t max_message_bytes = std::size_t{64} << 20;
    // The most bytes queued for the peer and not yet handed to the
    // transport (at least max_message_bytes). A peer that stops reading
    // makes the queue grow: past this the connection ends ("the peer stopped
    // reading: ...") rather than holding ever more memory for it.
    std::size_t max_queued_bytes = std::size_t{128} << 20;
    // The most incoming requests served at once. One more is answered at
    // once with -32603 "Internal error" ("too many requests at once: ...")
    // and not served, so a peer cannot make the connection hold a task for
    // each of an unbounded number of requests. The reading goes on (an
    // answer a handler awaits must still be read).
    std::size_t max_concurrent_requests = 1024;
    // When set, a call abandoned before its answer (its coroutine cancelled
    // or destroyed) is followed by this notification with {"requestId": id}.
    std::optional<std::string> cancel_method;
    // Told, on the reading task, of each fault of the peer that could not be
    // answered or pinned on a call (also counted by protocol_errors()).
    std::function<void(const std::string&)> on_protocol_error;
  };

  // Reads and writes nothing until start(). `executor` is the runtime's
  // executor; tasks run on strands of it.
  Connection(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport,
             Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the reading and the writing task. Once only: later calls, and
  // calls after the connection ended, do nothing.
  void start();

  // Sends a request and completes with its result or why there is none.
  // Cancelling the awaiting coroutine abandons the call: its answer, if any
  // comes, is dropped (and `cancel_method` is sent). The call does not keep
  // the Connection alive; it completes with `closed` if the Connection goes.
  boost::asio::awaitable<CallResult> call(std::string method,
                                          std::optional<RawJson> params = std::nullopt);

  // Queues a notification. False, sending nothing, once the connection ended.
  bool notify(std::string method, std::optional<RawJson> params = std::nullopt);
  // Queues a notification the caller wrote whole (begin_notification, its
  // params, '}'), unchecked, given as consecutive pieces that are copied
  // straight into the queue. False, sending nothing, once the connection ended.
  bool notify_text(std::initializer_list<std::string_view> pieces);
  // A handle that queues notifications on this connection (see Notifier).
  Notifier notifier() const;

  // Ends the connection (see above); `reason` is what pending calls report,
  // after "connection closed: ". Idempotent: the first reason stays.
  void close(std::string reason);
  bool is_closed() const;
  // Why the connection ended; nothing while it is open.
  std::optional<std::string> close_reason() const;
  // Completes once the connection has ended.
  boost::asio::awaitable<void> wait_closed() const;
  // Ends the connection, waits for its tasks and destroys the transport.
  boost::asio::awaitable<void> shutdown();

  // Observation, for tests and diagnostics.
  std::size_t pending_calls() const;
  std::size_t protocol_errors() const;

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
  std::unique_ptr<runtime::TaskGroup> group_;
};

}  // namespace tarnwick::jsonrpc
