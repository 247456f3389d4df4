// Asio is compiled once, here, for the whole program: the runtime library
// hands BOOST_ASIO_SEPARATE_COMPILATION to every target that links it.
#include <boost/asio/impl/src.hpp>
