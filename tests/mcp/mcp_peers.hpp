// The real MCP servers the tests talk to: the pinned npm servers from
// tests/peers and the scripted SDK server in tests/mcp/servers, over stdio or
// streamable HTTP on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/mcp_server_config.hpp"
#include "platform/process.hpp"
#include "support/npm_peers.hpp"
#include "support/paths.hpp"

namespace tarnwick::mcp::testing {

inline std::filesystem::path peers_dir() {
  return test::source_dir() / "tests/peers/node_modules";
}
inline std::string everything_script() {
  return (peers_dir() / "@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string filesystem_script() {
  return (peers_dir() / "@modelcontextprotocol/server-filesystem/dist/index.js").string();
}
inline std::string scripted_script() {
  return (test::source_dir() / "tests/mcp/servers/scripted.mjs").string();
}

// Why the npm servers cannot run here, or nothing when they can.
inline std::optional<std::string> peers_unavailable() {
  for (std::string_view package : {"@modelcontextprotocol/server-everything", "@modelcontextprotocol/server-filesystem"})
    if (auto missing = test::missing_peer(package)) return missing;
  return std::nullopt;
}

inline McpServerConfig stdio_config(std::string script, std::vector<std::string> args = {}) {
  McpServerConfig config;
  config.command = "node";
  config.args.push_back(std::move(script));
  for (auto& arg : args) config.args.push_back(std::move(arg));
  return config;
}

inline McpServerConfig everything_stdio() { return stdio_config(everything_script(), {"stdio"}); }

inline McpServerConfig scripted_stdio(std::vector<std::string> args = {}) {
  return stdio_config(scripted_script(), std::move(args));
}

inline McpServerConfig http_config(std::string url) {
  McpServerConfig config;
  config.url = std::move(url);
  return config;
}

// A loopback port nobody listens on right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// A Node MCP server on a loopback port, killed (with its process group) when
// the object goes.
class HttpPeer {
 public:
  // `args` follow the script; the port is passed as the variable PORT and,
  // for the scripted server, as "--http PORT".
  HttpPeer(boost::asio::any_io_executor executor, std::string script, std::vector<std::string> args,
           bool port_as_argument)
      : port_(free_port()) {
    platform::SpawnOptions options;
    options.program = "node";
    options.args.push_back(std::move(script));
    for (auto& arg : args) options.args.push_back(std::move(arg));
    if (port_as_argument) {
      options.args.push_back("--http");
      options.args.push_back(std::to_string(port_));
    }
    options.env.emplace_back("PORT", std::to_string(port_));
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    options.new_process_group = true;
    auto child = platform::ChildProcess::spawn(std::move(executor), std::move(options));
    if (!child) throw std::runtime_error("cannot start node: " + child.error().display());
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!port_open(port_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~HttpPeer() {
    if (child_) (void)child_->kill_group(SIGKILL);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  void kill() { (void)child_->kill_group(SIGKILL); }

 private:
  std::uint16_t port_;
  std::optional<platform::ChildProcess> child_;
};

}  // namespace tarnwick::mcp::testing
