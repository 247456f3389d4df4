/*
 * Builds IPv4 loopback addresses and binds TCP sockets to them. bind_loopback asks for port 0, so
 * a caller learns the real port from bound_port; the socket is bound but not listening, and the
 * caller has to close it.
 */
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <stdexcept>

namespace tarnwick::test {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind to 127.0.0.1 failed");
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  // The kernel reports the port in network byte order, as loopback_address stored it.
  return ntohs(address.sin_port);
}

}  // namespace tarnwick::test
