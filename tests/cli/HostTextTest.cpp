// Host texts: which are addresses of which family, and how an address is
// shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostText.h"

namespace {

using vantick::cli::AddressText;
using vantick::cli::ClassifyHost;
using vantick::cli::HostKind;

// The text as typed, the kind it must be taken for, and the host text that results: the same text,
// except that an IPv6 address loses its brackets.
struct HostCase {
  std::string typed;
  HostKind kind;
  std::string clientHost;
};

TEST(HostText, TellsAddressesOfEitherFamilyFromNames) {
  const std::vector<HostCase> cases = {
      {"127.0.0.1", HostKind::IPv4Address, "127.0.0.1"},
      {"0.0.0.0", HostKind::IPv4Address, "0.0.0.0"},
      {"::1", HostKind::IPv6Address, "::1"},
      {"[::1]", HostKind::IPv6Address, "::1"},
      {"0:0:0:0:0:0:0:1", HostKind::IPv6Address, "0:0:0:0:0:0:0:1"},
      {"fe80::1%lo", HostKind::IPv6Address, "fe80::1%lo"},
      {"[fe80::1%eth0]", HostKind::IPv6Address, "fe80::1%eth0"},
      {"::ffff:127.0.0.1", HostKind::IPv6Address, "::ffff:127.0.0.1"},
      {"2001:DB8::1", HostKind::IPv6Address, "2001:DB8::1"},
      {"localhost", HostKind::Name, "localhost"},
      {"LOCALHOST", HostKind::Name, "LOCALHOST"},
      {"example.invalid", HostKind::Name, "example.invalid"},
      {"256.0.0.1", HostKind::Name, "256.0.0.1"},
      {"[::1", HostKind::Name, "[::1"},
      {"::1]", HostKind::Name, "::1]"},
      {"[127.0.0.1]", HostKind::Name, "[127.0.0.1]"},
      {"fe80::1%", HostKind::Name, "fe80::1%"},
      {"%lo", HostKind::Name, "%lo"},
      {"1:2:3:4:5:6:7:8:9", HostKind::Name, "1:2:3:4:5:6:7:8:9"},
      {":::", HostKind::Name, ":::"},
      {"[]", HostKind::Name, "[]"},
  };
  for (const HostCase& hostCase : cases) {
    const auto host = ClassifyHost(hostCase.typed);
    EXPECT_EQ(host.kind, hostCase.kind) << hostCase.typed;
    EXPECT_EQ(host.clientHost, hostCase.clientHost) << hostCase.typed;
  }
}

// The longest run of zero groups becomes "::", and of two equally long runs the first does. A
// single zero group is written out, as in "2001:db8:0:1:1:1:1:1". Hexadecimal letters become lower
// case; IPv4 and empty texts pass through unchanged.
TEST(HostText, ShowsIPv6AddressesInTheirShortestForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8:0:0:0:1:0:0", "2001:db8::1:0:0"},
      {"2001:DB8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:FFFF:7F00:1", "::ffff:7f00:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"127.0.0.1", "127.0.0.1"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(AddressText(address), shown) << address;
}

}  // namespace
