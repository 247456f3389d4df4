// The client side's per-session state: where each session's updates go, and
// which sessions may be prompted.
//
// Every "session/update" the agent sends is routed by session id through the
// running client's `UpdateChannels` into that session's channel; the session's
// `SessionStream` holds the receiving end. A connection keeps the streams of
// its idle sessions in its `SessionTable`; a prompt takes its session's stream
// for the length of the turn (`SessionTable::take`) and puts it back when the
// turn ends, unless a restart or reconnect cleared the table meanwhile.
//
// Locks: every map here is an ordinary mutex held for one lookup, insertion,
// removal or the clearing loop, never across a wait. When both are held,
// `streams` is taken before `UpdateChannels` (a stream dropped under the table's
// lock unregisters itself). There is no poisoned-lock state: a C++ guard
// releases its lock when its holder throws, and the maps stay consistent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "connection/connection.hpp"
#include "errors/core_error.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"

namespace tarnwick {

// The end of a turn's "session/prompt" request, queued by the turn itself
// behind the updates that arrived before the answer, so that the turn hands
// every one of them on before it returns.
struct PromptFinished {
  PromptOutcome outcome;
};

// What a session's channel carries: one "session/update" already converted
// (the kinds the page does not show never get here), or the end of the
// running turn's request.
using SessionItem = std::variant<StreamUpdate, PromptFinished>;
using SessionSender = runtime::Sender<SessionItem>;

// Session id to the sender of that session's channel. One per running client
// (made afresh by each embedded start or remote connect); the client's handler
// reads it for every update. Entries are told apart by identity (the shared
// handle), not by value.
struct UpdateChannels {
  // Looked up by the session id as it lies in the notification's text.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<SessionSender>, Hash, std::equal_to<>> senders;
};

// One session's update stream. Move-only. Dropping it unregisters its own
// sender (never one a later registration for the same session stored) and
// discards the updates still queued.
class SessionStream {
 public:
  // A new channel for `session_id`, its sender stored in `channels` in place
  // of any sender stored there before.
  static SessionStream register_in(std::shared_ptr<UpdateChannels> channels, std::string session_id);

  SessionStream(SessionStream&&) noexcept = default;
  SessionStream& operator=(SessionStream&& other) noexcept;
  ~SessionStream();

  const std::string& session_id() const { return session_id_; }
  runtime::Receiver<SessionItem>& receiver() { return receiver_; }
  // A sender into this stream's own channel (the turn queues its end on it).
  SessionSender sender() const { return *sender_; }
  // Drops every item queued now.
  void discard_queued();
  // Unregisters this stream and routes the session back to the sender its
  // registration replaced, while that sender's stream still exists: a
  // registration that came to nothing (a failed load) leaves the session's
  // earlier route as it was. Moves the stream's state out; dropping it then
  // does nothing more.
  void withdraw() &&;

 private:
  SessionStream(std::string session_id, runtime::Receiver<SessionItem> receiver,
                std::shared_ptr<UpdateChannels> channels, std::shared_ptr<SessionSender> sender,
                std::weak_ptr<SessionSender> replaced);
  void unregister(bool reinstate_replaced);

  std::string session_id_;
  runtime::Receiver<SessionItem> receiver_;
  std::shared_ptr<UpdateChannels> channels_;
  std::shared_ptr<SessionSender> sender_;
  // The sender this registration replaced; weak, so that it never keeps a
  // dropped stream's channel open.
  std::weak_ptr<SessionSender> replaced_;
};

class SessionTable;

// A session's stream, held by a running turn. Releasing it (destruction)
// removes the session from the prompting set and puts the stream back, unless
// the table was cleared since it was taken: then the stream is dropped and the
// session must be loaded again.
class TakenSessionStream {
 public:
  TakenSessionStream(TakenSessionStream&&) noexcept = default;
  TakenSessionStream& operator=(TakenSessionStream&&) = delete;
  ~TakenSessionStream();

  SessionStream& stream() { return *stream_; }

 private:
  friend class SessionTable;
  TakenSessionStream(std::shared_ptr<SessionTable> table, std::string session_id, SessionStream stream,
                     std::uint64_t generation);

  std::shared_ptr<SessionTable> table_;
  std::string session_id_;
  std::optional<SessionStream> stream_;
  std::uint64_t generation_;
};

// One connection's table. Shared, so that a running turn can put its stream
// back whatever happened to the caller that started it.
class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  static std::shared_ptr<SessionTable> create() { return std::shared_ptr<SessionTable>(new SessionTable); }

  bool is_prompting(const std::string& session_id) const;
  // While the session's turn runs: a token cancelled once that turn has
  // released its stream (its prompt request has been answered). Nothing
  // when no turn runs.
  std::optional<runtime::CancellationToken> turn_end(const std::string& session_id) const;
  // Stores the stream under its session, dropping the one stored before.
  void activate(SessionStream stream);
  // Counts a restart (always first), then drops every idle stream. The
  // prompting set is left alone.
  void clear();
  // Drops the session's idle stream, if any.
  void remove(const std::string& session_id);
  // The session's idle stream for a turn, or Other "session {} not active —
  // call activate_session first (or a prompt is already running)".
  Result<TakenSessionStream> take(const std::string& session_id);

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  bool has_stream(const std::string& session_id) const;
  std::size_t stream_count() const;

 private:
  friend class TakenSessionStream;
  SessionTable() = default;
  void release(const std::string& session_id, std::optional<SessionStream>& stream, std::uint64_t generation);

  mutable std::mutex streams_mutex_;
  std::unordered_map<std::string, SessionStream> streams_;
  mutable std::mutex prompting_mutex_;
  // The sessions whose turn runs, each with its turn_end token.
  std::unordered_map<std::string, runtime::CancellationToken> prompting_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tarnwick
