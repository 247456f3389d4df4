#include "jsonrpc/connection.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "runtime/task_group.hpp"

namespace asio = boost::asio;

namespace tarnwick::jsonrpc {
namespace detail {

// What the connection's tasks and its calls share. Calls hold it, not the
// Connection, so a call in flight outlives neither its answer nor the end.
// Rings the writer when the queue stops being empty.
struct Wake {};

struct ConnectionCore {
  ConnectionCore(std::shared_ptr<Transport> transport, Connection::Options options,
                 runtime::Sender<Wake> doorbell, runtime::Receiver<Wake> doorbell_receiver)
      : transport(std::move(transport)),
        options(std::move(options)),
        queued_framing(this->transport->framing()),
        queued(queued_framing),
        doorbell(std::move(doorbell)),
        unstarted_writer(std::move(doorbell_receiver)) {}

  // Immutable after construction, apart from `transport`, which the
  // Connection releases once its tasks have ended.
  std::shared_ptr<Transport> transport;
  const Connection::Options options;
  const Framing queued_framing;
  runtime::CancellationToken ended;

  mutable std::mutex mutex;
  // Written under `mutex`; atomic for Notifier::is_open, which reads it
  // without the lock.
  std::atomic<bool> closed{false};
  std::string reason;
  std::unordered_map<std::int64_t, runtime::OneshotSender<CallResult>> pending;
  // What the writer has not taken yet; it takes all of it at once, after one
  // ring per time the queue stopped being empty. Dropped when the
  // connection ends.
  OutgoingBatch queued;
  std::optional<runtime::Sender<Wake>> doorbell;
  // The writer's end of the doorbell until start() hands it to the writer;
  // taken under `group_mutex`.
  std::optional<runtime::Receiver<Wake>> unstarted_writer;

  // Where handler tasks are spawned; cleared before the group goes. A mutex
  // of its own: a spawn may start the task inline, and the task takes `mutex`.
  std::mutex group_mutex;
  runtime::TaskGroup* group = nullptr;

  std::atomic<std::int64_t> next_id{1};
  // Incoming requests being served; raised on the reading task only.
  std::atomic<std::size_t> serving{0};
  std::atomic<std::size_t> protocol_errors{0};

  // Queues what `add` puts into the batch unless the connection has ended.
  // Past the queue's bound the connection ends instead (false).
  template <class Add>
  bool send_with(Add add) {
    std::size_t held = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      const bool ring = queued.empty();
      add(queued);
      held = queued.byte_size();
      if (held <= queue_limit()) {
        if (ring) doorbell->send(Wake{});
        return true;
      }
    }
    close_over_queue_limit(held);
    return false;
  }
  bool send(std::initializer_list<std::string_view> pieces) {
    return send_with([&](OutgoingBatch& batch) { batch.add(pieces); });
  }
  bool send(std::string_view text) { return send({text}); }

  // Queues under `mutex`; the bytes queued when that passed the bound (the
  // caller then calls close_over_queue_limit without the lock), else 0.
  std::size_t queue_locked(std::string_view text, std::optional<Id> request_id) {
    const bool ring = queued.empty();
    queued.add({text}, std::move(request_id));
    if (queued.byte_size() > queue_limit()) return queued.byte_size();
    if (ring) doorbell->send(Wake{});
    return 0;
  }

  std::size_t queue_limit() const { return std::max(options.max_queued_bytes, options.max_message_bytes); }
  void close_over_queue_limit(std::size_t held) {
    close(fmt::format("the peer stopped reading: {} bytes wait to be written, over the limit of {} bytes", held,
                      queue_limit()));
  }

  void close(std::string why) {
    std::unordered_map<std::int64_t, runtime::OneshotSender<CallResult>> settled;
    std::optional<runtime::Sender<Wake>> writer_end;
    OutgoingBatch dropped;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed.store(true, std::memory_order_release);
      reason = std::move(why);
      settled.swap(pending);
      writer_end.swap(doorbell);
      std::swap(dropped, queued);
    }
    ended.cancel();
    const auto failure = closed_error();
    for (auto& [id, sender] : settled) std::move(sender).send(failure);
  }

  CallResult closed_error() const {
    std::lock_guard lock(mutex);
    return closed_error_locked();
  }
  CallResult closed_error_locked() const {
    return std::unexpected(
        CallError::local(CallError::Kind::closed, fmt::format("connection closed: {}", reason)));
  }

  // Takes the pending call `id`, if it is still waiting.
  std::optional<runtime::OneshotSender<CallResult>> take(std::int64_t id) {
    std::lock_guard lock(mutex);
    auto found = pending.find(id);
    if (found == pending.end()) return std::nullopt;
    auto sender = std::move(found->second);
    pending.erase(found);
    return sender;
  }

  void report(const std::string& what) {
    protocol_errors.fetch_add(1, std::memory_order_relaxed);
    if (options.on_protocol_error) options.on_protocol_error(what);
  }

  // Hands `outcome` to the call `id`; false when no call waits for it.
  bool settle(const Id& id, CallResult outcome) {
    if (!id.is_number()) return false;
    auto sender = take(id.number());
    if (!sender) return false;
    std::move(*sender).send(std::move(outcome));
    return true;
  }
};

}  // namespace detail

namespace {

using detail::ConnectionCore;
using detail::Wake;
using Core = std::shared_ptr<ConnectionCore>;

// Abandons a call whose coroutine goes before its answer.
class PendingCall {
 public:
  PendingCall(Core core, std::int64_t id) : core_(std::move(core)), id_(id) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (!core_->take(id_)) return;  // answered or settled
    if (core_->options.cancel_method) {
      RawJson params = RawJson::trusted(fmt::format(R"({{"requestId":{}}})", id_));
      core_->send(std::string_view(notification_text(*core_->options.cancel_method, &params)));
    }
  }

 private:
  Core core_;
  std::int64_t id_;
};

asio::awaitable<CallResult> run_call(Core core, std::string method,
                                     std::optional<RawJson> params) {
  const std::int64_t id = core->next_id.fetch_add(1, std::memory_order_relaxed);
  std::string text = request_text(id, method, params ? &*params : nullptr);
  if (text.size() > core->options.max_message_bytes) {
    co_return std::unexpected(CallError::local(
        CallError::Kind::malformed,
        fmt::format("request of {} bytes exceeds the limit of {} bytes", text.size(),
                    core->options.max_message_bytes)));
  }
  auto channel = runtime::oneshot<CallResult>();
  std::size_t over_limit = 0;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) co_return core->closed_error_locked();
    core->pending.emplace(id, std::move(channel.first));
    over_limit = core->queue_locked(text, Id(id));
  }
  if (over_limit > 0) core->close_over_queue_limit(over_limit);  // settles this call too
  PendingCall guard(core, id);
  auto outcome = co_await channel.second.recv();
  if (!outcome) co_return core->closed_error();  // never: the sender is settled, not dropped
  co_return std::move(*outcome);
}

// What a handler that threw is answered with. A throw is a fault of ours,
// but the peer still gets its answer: an unanswered request waits for ever.
Error thrown_error() {
  try {
    throw;
  } catch (const std::exception& thrown) {
    return Error::internal_error(thrown.what());
  } catch (...) {
    return Error::internal_error("the handler failed");
  }
}

// Counts a request as served from its spawn until its task's frame goes,
// however it ends (also when it never ran).
class ServingSlot {
 public:
  explicit ServingSlot(Core core) : core_(std::move(core)) { core_->serving.fetch_add(1, std::memory_order_acq_rel); }
  ServingSlot(ServingSlot&& other) noexcept = default;
  ServingSlot& operator=(ServingSlot&&) = delete;
  ~ServingSlot() {
    if (core_) core_->serving.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  Core core_;  // null once moved from
};

asio::awaitable<void> serve_request(Core core, Request request, ServingSlot) {
  const Id id = request.id;
  std::expected<RawJson, Error> answer = std::unexpected(Error::method_not_found());
  if (core->options.handlers.request) {
    try {
      auto served = co_await runtime::until_cancelled(
          core->ended, core->options.handlers.request(std::move(request)));
      if (!served) co_return;  // the connection ended; nobody to answer
      answer = std::move(*served);
    } catch (...) {
      if (core->ended.is_cancelled()) co_return;
      answer = std::unexpected(thrown_error());
    }
  }
  std::string text = answer ? result_text(id, *answer) : error_text(id, answer.error());
  if (text.size() > core->options.max_message_bytes) {
    text = error_text(id, Error::internal_error(
                              fmt::format("result of {} bytes exceeds the limit of {} bytes",
                                          text.size(), core->options.max_message_bytes)));
  }
  core->send(std::string_view(text));
}

// Acts on one message.
asio::awaitable<void> dispatch(Core core, std::string text) {
  Incoming incoming = parse_message(text);
  if (auto* response = std::get_if<Response>(&incoming)) {
    CallResult outcome;
    if (response->outcome) {
      outcome = std::move(*response->outcome);
    } else {
      outcome = std::unexpected(CallError::remote(std::move(response->outcome.error())));
    }
    if (!core->settle(response->id, std::move(outcome))) {
      core->report(fmt::format("a response to {}, which no call awaits", response->id.to_json()));
    }
  } else if (auto* request = std::get_if<Request>(&incoming)) {
    if (request->method == "ping") {
      const std::string answer = result_text(request->id, RawJson::trusted("{}"));
      core->send(std::string_view(answer));
    } else if (core->serving.load(std::memory_order_acquire) >= core->options.max_concurrent_requests) {
      const std::string answer = error_text(
          request->id, Error::internal_error(fmt::format("too many requests at once: the limit is {}",
                                                         core->options.max_concurrent_requests)));
      core->send(std::string_view(answer));
    } else {
      std::lock_guard lock(core->group_mutex);
      if (core->group != nullptr) core->group->spawn(serve_request(core, std::move(*request), ServingSlot(core)));
    }
  } else if (auto* notification = std::get_if<Notification>(&incoming)) {
    if (core->options.handlers.notification) {
      co_await core->options.handlers.notification(std::move(*notification));
    }
  } else {
    auto& rejected = std::get<Rejected>(incoming);
    if (rejected.answer) {
      const std::string answer = error_text(rejected.id, *rejected.answer);
      core->send(std::string_view(answer));
    } else if (!rejected.id ||
               !core->settle(*rejected.id,
                             std::unexpected(CallError::local(
                                 CallError::Kind::malformed,
                                 fmt::format("malformed response: {}", rejected.reason))))) {
      core->report(fmt::format("malformed response: {}", rejected.reason));
    }
  }
}

asio::awaitable<void> read_loop(Core core, std::shared_ptr<Transport> transport) {
  for (;;) {
    auto item = co_await transport->read();
    if (!item) {
      core->close(item.error().display());
      co_return;
    }
    if (!*item) {
      core->close("the peer ended the stream");
      co_return;
    }
    if (auto* unanswered = std::get_if<Unanswered>(&**item)) {
      core->settle(unanswered->id,
                   std::unexpected(CallError::local(CallError::Kind::unanswered,
                                                    std::move(unanswered->reason))));
      continue;
    }
    if (auto* fault = std::get_if<TransportFault>(&**item)) {
      core->report(fault->what);
      continue;
    }
    if (auto* refused = std::get_if<Refused>(&**item)) {
      core->report(refused->error.display());
      const std::string answer = error_text(std::nullopt, refused->error);
      core->send(std::string_view(answer));
      continue;
    }
    auto& text = std::get<std::string>(**item);
    if (text.size() > core->options.max_message_bytes) {
      core->close(fmt::format("the peer sent a message of {} bytes; the limit is {} bytes",
                              text.size(), core->options.max_message_bytes));
      co_return;
    }
    co_await dispatch(core, std::move(text));
  }
}

// Takes everything queued at each ring, so that a burst of notifications
// goes to the transport together (one system call rather than one each).
asio::awaitable<void> write_loop(Core core, std::shared_ptr<Transport> transport,
                                 runtime::Receiver<Wake> doorbell) {
  OutgoingBatch batch(transport->framing());  // swapped with the queue: both keep their buffers
  while (co_await doorbell.recv()) {
    batch.clear();
    {
      std::lock_guard lock(core->mutex);
      if (core->closed) co_return;
      std::swap(batch, core->queued);
    }
    if (batch.empty()) continue;
    auto written = co_await transport->write_batch(batch);
    if (!written) {
      // The transport's own text: it says what failed (and a stdio transport
      // says how its server ended, whichever side noticed first).
      core->close(written.error().display());
      co_return;
    }
  }
}

// Runs one of the connection's own loops until it ends or the connection does.
asio::awaitable<void> until_ended(Core core, asio::awaitable<void> loop) {
  auto ended = core->ended;
  (void)co_await runtime::until_cancelled(ended, std::move(loop));
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, std::unique_ptr<Transport> transport,
                       Options options)
    : group_(std::make_unique<runtime::TaskGroup>(executor)) {
  auto [sender, receiver] = runtime::unbounded_channel<Wake>();
  std::shared_ptr<Transport> shared(std::move(transport));
  core_ = std::make_shared<ConnectionCore>(shared, std::move(options), std::move(sender), std::move(receiver));
  core_->group = group_.get();
}

void Connection::start() {
  std::optional<runtime::Receiver<Wake>> doorbell;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(core_->group_mutex);
    if (!core_->unstarted_writer || core_->group == nullptr) return;
    doorbell.swap(core_->unstarted_writer);
    transport = core_->transport;
  }
  if (is_closed() || !transport) return;
  group_->spawn(until_ended(core_, read_loop(core_, transport)));
  group_->spawn(until_ended(core_, write_loop(core_, transport, std::move(*doorbell))));
}

Connection::~Connection() {
  {
    std::lock_guard lock(core_->group_mutex);
    core_->group = nullptr;
  }
  core_->close("the connection was dropped");
  // The tasks stop on their own; the transport (and whatever it owns, such as
  // a child process) goes with the last of them.
  core_->transport.reset();
}

asio::awaitable<CallResult> Connection::call(std::string method, std::optional<RawJson> params) {
  return run_call(core_, std::move(method), std::move(params));
}

bool Connection::notify(std::string method, std::optional<RawJson> params) {
  return core_->send(std::string_view(notification_text(method, params ? &*params : nullptr)));
}

bool Connection::notify_text(std::initializer_list<std::string_view> pieces) { return core_->send(pieces); }

Notifier Connection::notifier() const { return Notifier(core_); }

bool Notifier::send_text(std::initializer_list<std::string_view> pieces) const { return core_->send(pieces); }

bool Notifier::send_batch(OutgoingBatch& batch) const {
  if (batch.empty()) return is_open();
  const bool queued = core_->send_with([&](OutgoingBatch& queue) { queue.take_all(batch); });
  batch.clear();
  return queued;
}

Framing Notifier::framing() const { return core_->queued_framing; }

Notifier::Notifier(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)), closed_(&core_->closed) {}

void Connection::close(std::string reason) { core_->close(std::move(reason)); }

bool Connection::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

std::optional<std::string> Connection::close_reason() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->closed) return std::nullopt;
  return core_->reason;
}

asio::awaitable<void> Connection::wait_closed() const {
  auto ended = core_->ended;
  co_await ended.cancelled();
}

asio::awaitable<void> Connection::shutdown() {
  core_->close("the connection was shut down");
  co_await group_->shutdown();
  core_->transport.reset();  // the last reference: the tasks have ended
}

std::size_t Connection::pending_calls() const {
  std::lock_guard lock(core_->mutex);
  return core_->pending.size();
}

std::size_t Connection::protocol_errors() const {
  return core_->protocol_errors.load(std::memory_order_relaxed);
}

}  // namespace tarnwick::jsonrpc
