// Beast and Asio's TLS layer, compiled once for the whole program: the
// remote connection's WebSocket client and the tests' loopback servers.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
