// HistoryWatcher: tells the page when the embedded agent's stored
// conversations may have changed.
//
// Watches one history directory (not its subdirectories) with inotify and
// turns each burst of changes into one "sessions:changed" event with the
// payload "embedded", sent once 400 ms have passed without a further change.
// Reads of a file (opened, read, closed without writing) are not changes.
//
// Two tasks on the runtime: the reader, which takes inotify's events off the
// descriptor and sends one message per change into an unbounded channel, and
// the quiet-period task, which drains the channel and emits. The reader ending
// (the watcher being stopped) closes the channel, which ends the other task
// without emitting.
//
// Thread safety: `start` and `shutdown` from any thread; the sink is called
// on a runtime thread and must outlive the watcher.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace tarnwick {
class EventSink;
}

namespace tarnwick::dispatch {

inline constexpr std::chrono::milliseconds kHistoryQuietPeriod{400};

class HistoryWatcher {
 public:
  struct Options {
    runtime::Clock clock;
    // Test hook: called on the reader's thread with the name of every entry
    // whose change was counted, before it is sent on.
    std::function<void(std::string_view)> on_change;
  };

  // Creates the directory (0700, with missing parents) when it is missing,
  // starts watching it and starts both tasks on `executor`'s io_context.
  // Fails with the operating system's text of the failed step.
  static std::expected<std::unique_ptr<HistoryWatcher>, std::string> start(
      boost::asio::any_io_executor executor, std::filesystem::path dir, EventSink& sink, Options options = {});

  // Watches `dir` (created as by `start`) in place of the directory watched
  // so far; changes in the old one are no longer counted. The same directory
  // again changes nothing. On failure the old directory stays watched; the
  // failure is the operating system's text of the failed step. Any thread,
  // until `shutdown`.
  std::expected<void, std::string> watch(const std::filesystem::path& dir);

  ~HistoryWatcher();  // cancels both tasks without waiting
  HistoryWatcher(const HistoryWatcher&) = delete;
  HistoryWatcher& operator=(const HistoryWatcher&) = delete;

  // Stops watching and waits until both tasks have ended.
  boost::asio::awaitable<void> shutdown();

 private:
  struct Impl;
  explicit HistoryWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::dispatch
