// Asio's own code, compiled once for the program (every target is built with
// BOOST_ASIO_SEPARATE_COMPILATION, so the headers only declare it).
#include <boost/asio/impl/src.hpp>
