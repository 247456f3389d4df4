// Writers of one file take turns, in the order their calls began.
//
// The turn runs a reply's tool calls together, and `edit_file` reads, edits
// and writes back: two edits of one file racing would each write what it
// read, and the later write would erase the earlier edit while both report
// success. So every writer (`edit_file`, `write_file`) holds its file's turn
// from before it reads until it has written.
//
// Order: a writer calls `enter()` before its first wait. The calls of one
// reply start in order on the turn's strand and each runs synchronously up to
// that wait, so the fair entry lock is asked for in call order. While holding
// it the writer resolves its path (a job on the blocking pool) and then
// `take_turn` queues it behind the earlier writers of that canonical path,
// releasing the entry lock before it waits: writers of different files only
// wait for one another's path resolution.
//
// Files are the process's, not a session's: the queue is process-wide, so
// two sessions writing one file take turns too.
//
// Cancellation: a writer cancelled or abandoned while queued leaves its
// place; a turn granted to a writer that is gone passes to the next. The
// turn is released when the `PathTurn` is destroyed.
//
// Thread safety: every function may be called from any thread or coroutine.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "runtime/mutex.hpp"

namespace tarnwick::tools {

// The turn on one path; moving it moves the turn.
class PathTurn {
 public:
  PathTurn() = default;
  explicit PathTurn(std::string key) : key_(std::move(key)) {}
  PathTurn(PathTurn&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  PathTurn& operator=(PathTurn&& other) noexcept;
  ~PathTurn();
  PathTurn(const PathTurn&) = delete;
  PathTurn& operator=(const PathTurn&) = delete;

 private:
  void release();
  std::optional<std::string> key_;
};

// The entry lock, taken in call order (see the top of this file).
boost::asio::awaitable<runtime::Mutex::Guard> enter_path_writers();

// Queues behind the earlier writers of `canonical` (a path as
// `ToolPath::canonical` gives it), lets go of `entry`, and completes when
// it is this writer's turn.
boost::asio::awaitable<PathTurn> take_path_turn(runtime::Mutex::Guard entry, std::string canonical);

}  // namespace tarnwick::tools
