// What the HTTP side needs of the connection library, declared without the
// library's headers: their Winsock error names (WSAEINTR, ...) are macros in
// the Windows headers that Boost.Asio brings in.
#pragma once

#include <memory>
#include <string>

namespace vantick::serve {

// Holds one use of the library's shared stack for its lifetime.
class SharedStackUse {
 public:
  SharedStackUse();
  ~SharedStackUse();
  SharedStackUse(const SharedStackUse&) = delete;
  SharedStackUse& operator=(const SharedStackUse&) = delete;
};

// Raises EIdCouldNotBindSocket with the library's text.
[[noreturn]] void RaiseAddressInUse();

// Raises EIdException: "Cannot listen on <where>: <reason>".
[[noreturn]] void RaiseCannotListen(const std::string& where, const std::string& reason);

}  // namespace vantick::serve
