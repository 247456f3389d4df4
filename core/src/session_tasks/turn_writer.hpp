// TurnWriter: the file writes of one prompt turn, in the order they were
// asked for, on the blocking pool, so that no runtime thread waits on the
// disk (nor on another process's lock on a message file).
//
// The turn queues each message it adds (`append`) and, at its end, its
// closing save (`close`). One pool job at a time drains the queue in order,
// so the message file gets the turn's messages in order and the closing save
// runs after the last of them. The first failed append stops the appends
// that follow (the file never skips a message); the closing save is then the
// whole conversation rewritten from memory (save_conversation), else the
// header alone (write_conversation_envelope). Failures are kept, never
// thrown: `written()` reports whether every write so far succeeded. A
// session deleted during the turn (its header gone before a write) stays
// deleted: that write and every later one are skipped, none of them a
// failure.
//
// Ending: destroying the writer waits, at most kFinishLimit, for what is
// queued to be written; when the pool is gone (the runtime is ending) it
// writes the rest itself. So a turn abandoned mid-way (its connection ended)
// still gets its closing save when the owner queued it on the way out.
// Writes still running after the limit finish on their own: the pool's job
// owns what it writes.
//
// Thread safety: one owner task calls append/close/written; the drain runs
// on a pool thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "session/records.hpp"
#include "text/uuid.hpp"

namespace tarnwick::session_tasks {

inline constexpr std::chrono::seconds kFinishLimit{10};

class TurnWriter {
 public:
  // `failed`: a write of this turn failed already (its start record), so no
  // message is appended and the closing save rewrites the conversation.
  // `pool` must outlive the writer.
  TurnWriter(runtime::BlockingPool& pool, std::filesystem::path history_dir, Uuid id, bool failed);
  ~TurnWriter();
  TurnWriter(const TurnWriter&) = delete;
  TurnWriter& operator=(const TurnWriter&) = delete;

  // Queues the append of `message` (append_message) after everything queued.
  void append(std::shared_ptr<const Message> message);
  // Queues the closing save of `conversation` (see above). Once per turn.
  void close(Conversation conversation);
  // Completes once everything queued before it has been written: true when
  // no write of the turn failed.
  boost::asio::awaitable<bool> written();

  struct State;

 private:
  std::shared_ptr<State> state_;
  runtime::BlockingPool& pool_;
};

}  // namespace tarnwick::session_tasks
