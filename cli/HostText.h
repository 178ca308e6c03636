// What a host argument is: an address of either family, or a name that the
// resolver looks up.
#pragma once

#include <string>
#include <string_view>

namespace vantick::cli {

enum class HostKind { Name, IPv4Address, IPv6Address };

struct TypedHost {
  HostKind kind = HostKind::Name;
  // What the client is given: the typed text, except that an IPv6 address
  // loses the brackets around it ("[::1]" gives "::1"); a zone ("%lo")
  // stays.
  std::string clientHost;
};

// An IPv6 address is one that the library reads as one, bare or inside
// brackets, optionally followed by "%" and a zone; an IPv4 address is what
// the stack takes as one without a lookup. Everything else is a name.
TypedHost ClassifyHost(std::string_view typed);

// An address as the library writes it, in the form people read: an IPv6
// address in the RFC 5952 form ("::1", "fe80::1"), anything else unchanged.
std::string AddressText(std::string_view address);

}  // namespace vantick::cli
