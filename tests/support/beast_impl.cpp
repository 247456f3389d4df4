// Beast and Asio's TLS layer, compiled once for the loopback servers.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
