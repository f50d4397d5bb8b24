// Asio's compiled part: every other unit includes Asio with
// BOOST_ASIO_SEPARATE_COMPILATION and finds the definitions here. This must be
// the only translation unit that includes the source header.
#include <boost/asio/impl/src.hpp>
