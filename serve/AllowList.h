// The targets that the prober may connect to: address ranges, and the
// addresses of host names looked up once at start-up. A target is checked
// by the address it resolved to, never by the name it was given, so a name
// cannot bring in an address outside the list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IdIPAddress.h"
#include "ProbeQuery.h"

namespace vantick::serve {

// A strict address text (TIdIPAddress::TryParseStrict: a dotted IPv4
// address or an IPv6 address without brackets or zone) as the list compares
// it: an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address it
// maps, since a connect to it reaches that address.
std::optional<TIdIPAddress> ReadAllowedAddress(std::string_view text);

// The addresses of a host name, both families; raises nothing: a failure
// gives no address and says why in `failure`.
using HostNameResolver = std::function<std::vector<std::string>(const std::string& name, std::string& failure)>;

class AllowList {
 public:
  // Every address allowed: the list of a server without --allow.
  AllowList() = default;

  // Entries: ADDRESS, ADDRESS/BITS (IPv6 with or without brackets), or a
  // host name, whose addresses `resolve` gives. Refuses an entry that is
  // none of these, and a name that does not resolve.
  static Parsed<AllowList> FromEntries(const std::vector<std::string>& entries, const HostNameResolver& resolve);

  bool AllowsEverything() const { return !restricted_; }
  // The address as it is connected to; a mapped one is checked as the
  // IPv4 address it reaches.
  bool Allows(const TIdIPAddress& address) const;
  // ReadAllowedAddress's address; false for a text that is none.
  bool Allows(std::string_view addressText) const;

  // The ranges, comma-separated, for the start-up line.
  std::string Describe() const;

 private:
  struct Range {
    TIdIPAddress base;
    int prefixBits = 0;
    bool Contains(const TIdIPAddress& address) const;
  };

  bool restricted_ = false;
  std::vector<Range> ranges_;
};

}  // namespace vantick::serve
