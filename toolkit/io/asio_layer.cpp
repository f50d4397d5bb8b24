/*
 * Builds the serial-port and TCP-socket ASIOLayer instantiations here, once.
 */
#include "toolkit/io/asio_layer.hpp"

namespace ostrel {

template class ASIOLayer<boost::asio::serial_port>;
template class ASIOLayer<boost::asio::ip::tcp::socket>;

} // namespace ostrel
