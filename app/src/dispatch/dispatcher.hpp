// Dispatcher: runs the commands the page invokes by name.
//
// Every front end (the window's bridge, the bridge harness) hands each
// request to `invoke` with a responder, through which exactly one answer is
// given later, on some other thread. Names are looked up whole and byte for
// byte; an unknown name is not handled, and the front end answers it with
// `not_found_text`.
//
// Synchronous commands (short local file work) run one at a time, in the
// order they were invoked, on one serial worker thread of the dispatcher's
// own, never on the caller's thread: a directory walk over a large workspace
// or a read of a large file then never stalls the window's main loop, and
// commands that rewrite config.toml still never overlap. Asynchronous
// commands run as tasks on the runtime, concurrently with each other and with
// the synchronous ones; their answers come back in any order.
//
// A command that throws (a bug) is answered with the exception's text as its
// failure, so one faulty command affects no other request.
//
// Thread safety: `invoke` may be called from any thread. Responders are called
// on the serial worker or on runtime threads, never on the caller's thread
// during `invoke`. The context given at construction must outlive the
// dispatcher; `shutdown` must be awaited (or `stop` called) before the runtime
// and the context go away.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "commands/command_table.hpp"
#include "dispatch/responder.hpp"
#include "runtime/task_group.hpp"

namespace tarnwick::dispatch {

class Dispatcher {
 public:
  using Lookup = std::function<const commands::Command*(std::string_view)>;

  // `lookup` finds a command by name (`commands::find` in the program; tests
  // pass a table of their own). Asynchronous commands run on `executor`'s
  // io_context, each on a strand of its own.
  Dispatcher(commands::Context context, boost::asio::any_io_executor executor, Lookup lookup);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when `name` is not a command; `respond` is then dropped unused.
  bool invoke(std::string_view name, commands::Json args, Responder respond);

  // Stops taking work, drops synchronous requests not yet started (their
  // responders are released unanswered), waits for the one running, cancels
  // the asynchronous commands and waits until they have ended.
  boost::asio::awaitable<void> shutdown();

  // The failure text for a name that is not a command.
  static std::string not_found_text(std::string_view name);

 private:
  void serial_loop();

  commands::Context context_;
  Lookup lookup_;
  runtime::TaskGroup tasks_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread serial_;
};

}  // namespace tarnwick::dispatch
