/*
 * Resolves a name synchronously, blocking the calling thread, and reduces the result to distinct
 * address texts.
 */
#include "HostNameLookup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace vantick::serve {

std::vector<std::string> LookUpHostName(const std::string& name, std::string& failure) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code error;
  // The service is empty because ports play no part; this overload reports through `error` instead
  // of throwing.
  const auto results = resolver.resolve(name, "", error);
  std::vector<std::string> addresses;
  if (error) {
    failure = error.message();
    return addresses;
  }
  for (const auto& entry : results) {
    std::string address = entry.endpoint().address().to_string();
    // A linear search keeps the resolver's order.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

}  // namespace vantick::serve
