#include "HostText.h"

#include "IdIPAddress.h"

namespace vantick::cli {

namespace {

// The address part of an IPv6 text, without brackets and zone; empty when
// the text is not an IPv6 address.
std::string_view IPv6AddressPart(std::string_view text) {
  const std::size_t zone = text.find('%');
  if (zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return {};
    text = text.substr(0, zone);
  }
  return TIdIPAddress::TryParse(text, Id_IPv6) ? text : std::string_view();
}

}  // namespace

TypedHost ClassifyHost(std::string_view typed) {
  std::string_view inside = typed;
  if (inside.size() >= 2 && inside.front() == '[' && inside.back() == ']') {
    inside = inside.substr(1, inside.size() - 2);
  }
  if (!IPv6AddressPart(inside).empty()) return {HostKind::IPv6Address, std::string(inside)};
  if (TIdIPAddress::TryParse(typed, Id_IPv4)) return {HostKind::IPv4Address, std::string(typed)};
  return {HostKind::Name, std::string(typed)};
}

std::string AddressText(std::string_view address) {
  const std::optional<TIdIPAddress> ipv6 = TIdIPAddress::TryParse(address, Id_IPv6);
  return ipv6 ? ipv6->Rfc5952Text() : std::string(address);
}

}  // namespace vantick::cli
