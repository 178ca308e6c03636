/*
 * Builds the list of targets to probe from the listed ones, looking up each every-address host
 * anew on each call and keeping nothing between calls. The listed order holds, and every listed
 * target yields at least one entry.
 */
#include "AddressExpansion.h"

#include <algorithm>
#include <string>

namespace vantick::serve {

TIdIPVersion AddressFamily(const std::string& address) {
  // IPv6 text always has a colon and dotted IPv4 never does, so "::1" gives Id_IPv6.
  return address.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
}

bool HasEveryAddressTargets(const std::vector<WatchedTarget>& targets) {
  return std::any_of(targets.begin(), targets.end(),
                     [](const WatchedTarget& target) { return target.addresses == AddressesProbed::All; });
}

std::vector<WatchedTarget> ExpandAddresses(const std::vector<WatchedTarget>& listed, const HostNameResolver& resolve,
                                           std::optional<TIdIPVersion> family) {
  std::vector<WatchedTarget> expanded;
  expanded.reserve(listed.size());
  for (const WatchedTarget& target : listed) {
    if (target.addresses != AddressesProbed::All) {
      expanded.push_back(target);
      continue;
    }
    std::string failure;
    std::vector<std::string> addresses = resolve(target.target.host, failure);
    // The resolver may give a name's address more than once (one per
    // socket type); each is one target.
    std::vector<std::string> seen;
    for (std::string& address : addresses) {
      if (family && AddressFamily(address) != *family) continue;
      if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
      // Copied before the move below takes the text, since later duplicates are compared with it.
      seen.push_back(address);
      WatchedTarget one = target;
      one.address = std::move(address);
      expanded.push_back(std::move(one));
    }
    // Also reached when the family filter dropped every address: "::1" alone with Id_IPv4 asked
    // for leaves one entry with no address.
    if (seen.empty()) {
      WatchedTarget unresolved = target;
      unresolved.address.clear();
      expanded.push_back(std::move(unresolved));
    }
  }
  return expanded;
}

}  // namespace vantick::serve
