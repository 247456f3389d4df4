#include "support/dead_ends.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/loopback_socket.hpp"

namespace tarnwick::test {
namespace {

// For a listening socket Linux reports the accept queue's length as
// `tcpi_unacked` and its limit as `tcpi_sacked`; the queue refuses new
// handshakes once the length exceeds the limit.
bool accept_queue_full(int listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_unacked > info.tcpi_sacked;
}

}  // namespace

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
  // A backlog of 0 lets one connection in, and that fills the queue; the
  // second makes sure of it on a kernel that counts the limit otherwise.
  for (int& filler : fillers_) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopback_address(port_);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // The handshakes complete in the kernel's own time: wait until they have
  // filled the queue, so that the next connection cannot get in.
  for (int waited_ms = 0; !accept_queue_full(listener_); ++waited_ms) {
    if (waited_ms == 10'000) throw std::runtime_error("the accept queue did not fill");
    ::usleep(1000);
  }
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
