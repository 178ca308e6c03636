// The targets that the prober may connect to: address ranges, and the
// addresses of host names looked up once at start-up. A target is checked
// by the address it resolved to, never by the name it was given, so a name
// cannot bring in an address outside the list.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProbeQuery.h"

namespace vantick::serve {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is the IPv4 address it maps, since a connect to it reaches that address.
struct IpAddress {
  AddressFamily family = AddressFamily::IPv4;
  // Network order; IPv4 uses the first four.
  std::array<std::uint8_t, 16> bytes{};

  // A dotted IPv4 address or an IPv6 address text (no brackets, no zone).
  static std::optional<IpAddress> FromText(std::string_view text);
  int Bits() const { return family == AddressFamily::IPv4 ? 32 : 128; }
  std::string ToText() const;
  bool operator==(const IpAddress&) const = default;
};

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
  bool Allows(const IpAddress& address) const;
  // False for a text that is no address.
  bool Allows(std::string_view addressText) const;

  // The ranges, comma-separated, for the start-up line.
  std::string Describe() const;

 private:
  struct Range {
    IpAddress base;
    int prefixBits = 0;
    bool Contains(const IpAddress& address) const;
  };

  bool restricted_ = false;
  std::vector<Range> ranges_;
};

}  // namespace vantick::serve
