// Raw loopback sockets for the helpers that need one outside Asio.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tarnwick::test {

sockaddr_in loopback_address(std::uint16_t port);
// A TCP socket bound to 127.0.0.1 on a port the kernel picks; throws on failure.
int bind_loopback();
std::uint16_t bound_port(int fd);

}  // namespace tarnwick::test
