// Windows: SO_REUSEADDR there would let another socket take a port that is
// listened on, so the port is claimed for this socket alone instead.
#include <winsock2.h>

#include "ListeningSocket.h"

namespace vantick::serve {

void PrepareListeningSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
  using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), error);
}

}  // namespace vantick::serve
