// Asio, its TLS layer and Beast are compiled once, here, for the whole program
// (every target is built with the *_SEPARATE_COMPILATION definitions).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
