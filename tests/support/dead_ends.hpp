// Addresses that fail in known ways, for connection-failure tests.
#pragma once

#include <cstdint>

namespace tarnwick::test {

// A loopback port nothing listens on: connecting is refused at once.
std::uint16_t refused_port();

// A loopback listener whose accept queue is full and never drained: a new
// connection's handshake gets no answer, so connecting hangs until the
// client's own time-out.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// A loopback listener that never accepts: connections complete in the kernel
// and whatever the client sends (a TLS hello, a request) is never answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::test
