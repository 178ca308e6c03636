// POSIX: the port can be bound again at once after a restart, while
// connections of the last run wait out TIME_WAIT; a port that another
// socket listens on stays refused.
#include "ListeningSocket.h"

namespace vantick::serve {

void PrepareListeningSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}

}  // namespace vantick::serve
