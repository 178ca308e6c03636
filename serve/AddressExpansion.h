// The every-address targets of the targets file, made into one watched
// target per address that their names have: the prober connects to each
// address as to a target of its own, with the address in an `address`
// label beside the target as written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AllowList.h"
#include "IdIPAddress.h"
#include "TargetsFile.h"

namespace vantick::serve {

// The family of an address as the resolver writes it. Not the strict
// reader's: a link-local address may come with its zone ("fe80::1%eth0").
TIdIPVersion AddressFamily(const std::string& address);

// True when a target of `targets` probes every address of its name, whose
// addresses then want looking up again now and then.
bool HasEveryAddressTargets(const std::vector<WatchedTarget>& targets);

// `listed` (as the file gives it) with each target of AddressesProbed::All
// replaced by one per address of its host, in the resolver's order, only
// those of `family` when one is given (the family of --source). A name
// that gives no such address stays one target without an address, probed
// as any other, so that its failures show in its series until the name has
// addresses again. The other targets pass unchanged.
std::vector<WatchedTarget> ExpandAddresses(const std::vector<WatchedTarget>& listed, const HostNameResolver& resolve,
                                           std::optional<TIdIPVersion> family);

}  // namespace vantick::serve
