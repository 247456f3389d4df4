/*
 * Starts tinyproxy on a loopback port with a configuration written to a temporary directory, and
 * waits until it accepts connections. The TinyProxy object owns both the child and the directory,
 * so a start that fails midway cleans up by dropping the object. pid_ is positive only while there
 * is a child to stop and reap.
 */
#include "support/tinyproxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_socket.hpp"

extern char** environ;

namespace tarnwick::test {
namespace {

// tinyproxy needs its port in the configuration: take a free one from the
// kernel and hand it over (another process could grab it in between, which
// start() then reports).
std::uint16_t free_port() {
  int fd = bind_loopback();
  std::uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls with WNOHANG because waitpid has no timeout. A true result means that the child has also
// been reaped, so its pid must not be used again.
bool exited_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::unique_ptr<TinyProxy> TinyProxy::start(std::string& why) {
  if (::access(kBinary, X_OK) != 0) {
    why = fmt::format("{} is not installed (Debian package tinyproxy); proxy test skipped", kBinary);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<TinyProxy> proxy(new TinyProxy());
  proxy->port_ = free_port();
  auto config = proxy->dir_ / "tinyproxy.conf";
  std::ofstream(config) << "Port " << proxy->port_
                        << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogFile \"" << (proxy->dir_ / "tinyproxy.log").string()
                        << "\"\nLogLevel Connect\n"
                        << "PidFile \"" << (proxy->dir_ / "tinyproxy.pid").string()
                        << "\"\nAllow 127.0.0.1\n";

  std::string output = (proxy->dir_ / "output.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads nothing from the test's input, and its standard output and error both land in
  // output.txt.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string config_path = config.string();
  // -d keeps tinyproxy in the foreground; if it detached, pid_ would name a process that exits at
  // once and the destructor could not stop the proxy.
  char* argv[] = {const_cast<char*>(kBinary), const_cast<char*>("-d"), const_cast<char*>("-c"),
                  config_path.data(), nullptr};
  int error = ::posix_spawn(&proxy->pid_, kBinary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    proxy->pid_ = -1;
    why = "could not start tinyproxy";
    return nullptr;
  }
  // Up to 250 tries with 20 ms between them, about 5 seconds.
  for (int attempt = 0; attempt < 250; ++attempt) {
    if (accepts_connections(proxy->port_)) return proxy;
    if (::waitpid(proxy->pid_, nullptr, WNOHANG) == proxy->pid_) {
      // The child has exited and been reaped, so its pid may be reused; -1 keeps the destructor
      // from signalling a stranger.
      proxy->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why =
      "tinyproxy did not come up on port " + std::to_string(proxy->port_) + " (see " + output + ")";
  return nullptr;
}

// Asks politely first and kills after 3 seconds. This body runs before dir_ is destroyed, so the
// proxy has stopped before its files are removed.
TinyProxy::~TinyProxy() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!exited_within(pid_, std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Gives an empty string when the log file does not exist yet.
std::string TinyProxy::log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnwick::test
