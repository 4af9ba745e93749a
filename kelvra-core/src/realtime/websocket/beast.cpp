// Boost.Beast's own code and Asio's TLS code, compiled once for the program (the realtime
// module and its users are built with BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
