// The options of the server's listening socket, which differ per OS. One
// source file per OS; CMake picks it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace vantick::serve {

// Sets the options on an open socket before it is bound; a failure is left
// in `error`.
void PrepareListeningSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

}  // namespace vantick::serve
