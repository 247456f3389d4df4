// RemoteAgentServer: a loopback agent server for the remote connection's
// tests, built on our own core. On "/ws" it accepts a WebSocket and speaks
// ACP in {"channel":"agent","data":...} frames; on "/api/..." it answers the
// seven REST listings from the same agent runtime and history directory.
//
// What sits behind the frames is one of:
// - the whole agent (`agent` set): our ACP agent server over a runtime built
//   from the given options (a loopback provider gives end-to-end turns);
// - a child program speaking ACP over its stdio, one message per line
//   (`program` set): an agent we did not write;
// - a script (`script` set): for every text frame received, the actions to
//   play back, so that tests can make the server misbehave.
//
// Optional bearer check on every request and handshake (401 otherwise), and
// TLS with a certificate of TestCertificates. Everything runs on the
// server's own runtime; the destructor stops it and closes every socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/agent_build.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

namespace tarnwick::test {

struct FrameAction {
  enum class Kind {
    text,     // one text message
    binary,   // one binary message
    close,    // a close frame; the server then reads until the client goes
    drop,     // close the socket at once
    cut,      // a frame header announcing `payload` and more, then close (mid-frame)
    huge,     // a frame header announcing 2^40 bytes, and nothing else
  };
  Kind kind = Kind::text;
  std::string payload;

  static FrameAction text(std::string t) { return {Kind::text, std::move(t)}; }
  // `message` wrapped as an "agent" frame.
  static FrameAction agent(std::string_view message);
};

class RemoteAgentServer {
 public:
  struct Options {
    std::optional<agent_runtime::AgentBuildOptions> agent;
    // argv of a program speaking ACP on its stdio.
    std::vector<std::string> program;
    std::function<std::vector<FrameAction>(const std::string& frame)> script;
    // Played as soon as a WebSocket is accepted (script mode).
    std::vector<FrameAction> on_open;
    // When set, every request must carry "Authorization: Bearer <token>".
    std::optional<std::string> bearer;
    const CertificatePair* certificate = nullptr;
  };

  explicit RemoteAgentServer(Options options);
  ~RemoteAgentServer();
  RemoteAgentServer(const RemoteAgentServer&) = delete;
  RemoteAgentServer& operator=(const RemoteAgentServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/" (https with a certificate).
  std::string url() const;

  // The heads of every HTTP request (handshakes included), in arrival order.
  std::vector<ServerRequest> requests() const;
  // Every text frame received over any WebSocket, in arrival order.
  std::vector<std::string> frames() const;
  std::size_t connections_accepted() const;
  std::size_t websockets_open() const;
  // Blocks until `count` WebSockets are open, or `limit` passes.
  bool wait_for_websockets(std::size_t count, std::chrono::milliseconds limit) const;
  // Blocks until a frame containing `needle` has arrived, or `limit` passes.
  bool wait_for_frame(std::string_view needle, std::chrono::milliseconds limit) const;
  // Closes every open WebSocket with a close frame (the server going away).
  void close_websockets();

  // The agent's history directory (agent mode).
  std::filesystem::path history_dir() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::test
