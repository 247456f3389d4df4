#include "support/dead_ends.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/loopback_socket.hpp"

namespace tarnwick::test {

std::uint16_t refused_port() {
  // Bound but not listening: the kernel answers a SYN with a reset, and the
  // port cannot be taken by anyone else while this process keeps it.
  static const int holder = bind_loopback();
  return bound_port(holder);
}

FullBacklogListener::FullBacklogListener() {
  listener_ = bind_loopback();
  if (::listen(listener_, 0) != 0) throw std::runtime_error("listen failed");
  port_ = bound_port(listener_);
  // A backlog of 0 queues one connection; the second one fills the queue.
  for (int& filler : fillers_) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopback_address(port_);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ::usleep(50 * 1000);  // let both handshakes reach the queue
}

FullBacklogListener::~FullBacklogListener() {
  for (int filler : fillers_) ::close(filler);
  ::close(listener_);
}

SilentListener::SilentListener() {
  listener_ = bind_loopback();
  if (::listen(listener_, 64) != 0) throw std::runtime_error("listen failed");
  port_ = bound_port(listener_);
}

SilentListener::~SilentListener() { ::close(listener_); }

}  // namespace tarnwick::test
