// SingleInstance: one running program per user.
//
// The socket is "io_app_tarnwick_si.sock" in $XDG_RUNTIME_DIR when that is a
// directory of ours that nobody else may enter, else in /tmp/tarnwick-{uid},
// created 0700 (an existing one must be ours, a real directory and 0700). The
// socket itself is 0600. A fixed name straight in /tmp would let another
// local user take the name first, or listen on it and read what a launch
// hands over.
//
// `acquire` either makes this process the instance that listens, or hands the
// launch's arguments and working directory to the one already listening and
// reports that this process should exit. Both sides check the peer's user id
// (SO_PEERCRED): connections from other users are dropped unanswered, and a
// launch never hands over to a socket another user listens on. A socket file
// nobody listens on (left by a crash) is removed and taken over.
//
// Hand-over message: one line of JSON, {"args":[...],"cwd":"..."}, answered
// with "ok\n". The listener serves its connections side by side and gives
// each 5 s to send its line, at most 256 KiB: one that stays silent, trickles
// or sends too much is dropped, and holds up no other launch meanwhile.
//
// The listener runs on a thread of its own and calls `Activate` there; the
// callback must move any window work to the window's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tarnwick::dispatch {

// The socket's path; fails when no safe directory can be had. The fallback
// directory is made in `temp_root` (tests pass a directory of their own).
std::expected<std::filesystem::path, std::string> single_instance_socket_path(
    const std::filesystem::path& temp_root = "/tmp");

class SingleInstance {
 public:
  using Activate = std::function<void(std::vector<std::string> args, std::string cwd)>;
  struct HandedOver {};
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  static std::expected<Outcome, std::string> acquire(const std::filesystem::path& socket_path,
                                                     std::vector<std::string> args, std::string cwd,
                                                     Activate on_activate);

  // Stops listening and removes the socket file (a failure is ignored).
  ~SingleInstance();
  // The same, earlier: before the program re-executes itself.
  void release();

  const std::filesystem::path& path() const { return path_; }

 private:
  SingleInstance(std::filesystem::path path, platform::UniqueFd listener, Activate on_activate);
  void serve();
  void activate(const std::string& line, int peer);

  std::filesystem::path path_;
  platform::UniqueFd listener_;
  platform::UniqueFd stop_read_, stop_write_;
  Activate on_activate_;
  std::thread thread_;
};

}  // namespace tarnwick::dispatch
