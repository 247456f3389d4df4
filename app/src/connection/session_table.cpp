/*
 * Moves the receiving end of each session's updates between an idle table and a running turn.
 * register_in creates a channel and publishes its sender, activate stores the stream, and take
 * moves it out and marks the session as prompting. Destroying the taken handle calls release,
 * which unmarks the session and puts the stream back if the generation is unchanged. A stream's
 * destructor locks the channel map, so locals that receive a displaced stream are declared before
 * the lock guard and die after it.
 */
#include "connection/session_table.hpp"

#include <utility>

#include <fmt/format.h>

namespace tarnwick {

SessionStream::SessionStream(std::string session_id, runtime::Receiver<SessionItem> receiver,
                             std::shared_ptr<UpdateChannels> channels, std::shared_ptr<SessionSender> sender,
                             std::weak_ptr<SessionSender> replaced)
    : session_id_(std::move(session_id)),
      receiver_(std::move(receiver)),
      channels_(std::move(channels)),
      sender_(std::move(sender)),
      replaced_(std::move(replaced)) {}

SessionStream SessionStream::register_in(std::shared_ptr<UpdateChannels> channels, std::string session_id) {
  auto [sender, receiver] = runtime::unbounded_channel<SessionItem>();
  auto shared_sender = std::make_shared<SessionSender>(std::move(sender));
  std::shared_ptr<SessionSender> replaced;
  {
    std::lock_guard lock(channels->mutex);
    // For a new session operator[] creates an empty handle, so `replaced` is null. Otherwise the
    // older stream's own sender_ keeps the displaced handle alive, as only a weak reference is
    // stored here.
    replaced = std::exchange(channels->senders[session_id], shared_sender);
  }
  return SessionStream(std::move(session_id), std::move(receiver), std::move(channels), std::move(shared_sender),
                       replaced);
}

SessionStream& SessionStream::operator=(SessionStream&& other) noexcept {
  if (this != &other) {
    // Must come first, while session_id_ and channels_ still describe the old registration.
    unregister(false);
    session_id_ = std::move(other.session_id_);
    receiver_ = std::move(other.receiver_);
    channels_ = std::move(other.channels_);
    sender_ = std::move(other.sender_);
    replaced_ = std::move(other.replaced_);
  }
  return *this;
}

SessionStream::~SessionStream() { unregister(false); }

void SessionStream::withdraw() && {
  SessionStream gone(std::move(*this));
  gone.unregister(true);
}

void SessionStream::unregister(bool reinstate_replaced) {
  if (!channels_) return;  // moved from
  std::shared_ptr<SessionSender> removed;
  std::shared_ptr<SessionSender> earlier = reinstate_replaced ? replaced_.lock() : nullptr;
  {
    std::lock_guard lock(channels_->mutex);
    auto found = channels_->senders.find(session_id_);
    // Compares handles, not ids: if A and then B registered for one session, the map holds B, so
    // dropping A leaves the entry alone, while withdrawing B puts A back if A's stream still
    // lives.
    if (found != channels_->senders.end() && found->second == sender_) {
      removed = std::move(found->second);
      if (earlier) {
        found->second = std::move(earlier);
      } else {
        channels_->senders.erase(found);
      }
    }
  }
  // A null channels_ marks the stream as finished, so a later unregister, the destructor's
  // included, returns at once.
  channels_.reset();
  // The receiver goes with this object and takes its queue with it.
}

void SessionStream::discard_queued() {
  while (receiver_.try_recv()) {
  }
}

TakenSessionStream::TakenSessionStream(std::shared_ptr<SessionTable> table, std::string session_id,
                                       SessionStream stream, std::uint64_t generation)
    : table_(std::move(table)),
      session_id_(std::move(session_id)),
      stream_(std::move(stream)),
      generation_(generation) {}

TakenSessionStream::~TakenSessionStream() {
  // table_ is null in a moved-from handle, so one take leads to one release.
  if (table_) table_->release(session_id_, stream_, generation_);
}

bool SessionTable::is_prompting(const std::string& session_id) const {
  std::lock_guard lock(prompting_mutex_);
  return prompting_.contains(session_id);
}

std::optional<runtime::CancellationToken> SessionTable::turn_end(const std::string& session_id) const {
  std::lock_guard lock(prompting_mutex_);
  auto found = prompting_.find(session_id);
  if (found == prompting_.end()) return std::nullopt;
  return found->second;
}

void SessionTable::activate(SessionStream stream) {
  std::optional<SessionStream> replaced;
  std::lock_guard lock(streams_mutex_);
  std::string id = stream.session_id();
  // try_emplace leaves its arguments unmoved when the key exists, so `stream` is still whole for
  // the assignment below.
  auto [slot, inserted] = streams_.try_emplace(std::move(id), std::move(stream));
  if (!inserted) {
    replaced.emplace(std::move(slot->second));
    slot->second = std::move(stream);
  }
  // `replaced` unregisters nothing the new stream stored (identity rule).
}

void SessionTable::clear() {
  // Counted before the streams go: a turn that took its stream at generation 0 and releases it
  // afterwards reads 1 and drops it instead of refilling the table.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(streams_mutex_);
  streams_.clear();
}

void SessionTable::remove(const std::string& session_id) {
  std::lock_guard lock(streams_mutex_);
  streams_.erase(session_id);
}

Result<TakenSessionStream> SessionTable::take(const std::string& session_id) {
  std::optional<SessionStream> stream;
  {
    std::lock_guard lock(streams_mutex_);
    auto found = streams_.find(session_id);
    if (found != streams_.end()) {
      stream.emplace(std::move(found->second));
      streams_.erase(found);
    }
  }
  // A running turn has moved the stream out of the map, so a second take fails here just as one
  // for an unknown session does.
  if (!stream) {
    return std::unexpected(CoreError::other(fmt::format(
        "session {} not active — call activate_session first (or a prompt is already running)", session_id)));
  }
  {
    std::lock_guard lock(prompting_mutex_);
    prompting_.insert_or_assign(session_id, runtime::CancellationToken());
  }
  return TakenSessionStream(shared_from_this(), session_id, std::move(*stream), generation());
}

void SessionTable::release(const std::string& session_id, std::optional<SessionStream>& stream,
                           std::uint64_t generation) {
  std::optional<runtime::CancellationToken> ended;
  {
    std::lock_guard lock(prompting_mutex_);
    if (auto found = prompting_.find(session_id); found != prompting_.end()) {
      ended = std::move(found->second);
      prompting_.erase(found);
    }
  }
  // Told after the stream is back, so that whoever waited finds it there.
  struct TellEnded {
    std::optional<runtime::CancellationToken>& token;
    // Runs on the early returns too, and after the streams lock is released, because `tell` is
    // declared before that guard.
    ~TellEnded() {
      if (token) token->cancel();
    }
  } tell{ended};
  if (!stream) return;
  if (generation != this->generation()) {
    stream.reset();  // a restart came between: the session must be loaded again
    return;
  }
  std::optional<SessionStream> replaced;
  std::lock_guard lock(streams_mutex_);
  auto [slot, inserted] = streams_.try_emplace(session_id, std::move(*stream));
  if (!inserted) {
    replaced.emplace(std::move(slot->second));
    slot->second = std::move(*stream);
  }
  // The stream's state has moved into the table by now, so this reset unregisters nothing.
  stream.reset();
}

// False while a turn holds the stream, since take removes it from the map.
bool SessionTable::has_stream(const std::string& session_id) const {
  std::lock_guard lock(streams_mutex_);
  return streams_.contains(session_id);
}

std::size_t SessionTable::stream_count() const {
  std::lock_guard lock(streams_mutex_);
  return streams_.size();
}

}  // namespace tarnwick
