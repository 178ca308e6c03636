#include "HostText.h"

#include <cstdio>

#include "IdGlobal.h"
#include "IdStack.h"

namespace vantick::probe {

namespace {

// The address part of an IPv6 text, without brackets and zone; empty when
// the text is not an IPv6 address.
std::string_view IPv6AddressPart(std::string_view text) {
  const std::size_t zone = text.find('%');
  if (zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return {};
    text = text.substr(0, zone);
  }
  IPv6Words words{};
  return TryIPv6TextToWords(text, words) ? text : std::string_view();
}

}  // namespace

TypedHost ClassifyHost(std::string_view typed) {
  std::string_view inside = typed;
  if (inside.size() >= 2 && inside.front() == '[' && inside.back() == ']') {
    inside = inside.substr(1, inside.size() - 2);
  }
  if (!IPv6AddressPart(inside).empty()) return {HostKind::IPv6Address, std::string(inside)};
  if (TIdStack::IsIPv4Address(typed)) return {HostKind::IPv4Address, std::string(typed)};
  return {HostKind::Name, std::string(typed)};
}

std::string AddressText(std::string_view address) {
  IPv6Words words{};
  if (!TryIPv6TextToWords(address, words)) return std::string(address);
  // The longest run of two or more zero groups becomes "::" (the first of
  // runs of the same length); groups are lower-case without leading zeros.
  std::size_t runStart = words.size();
  std::size_t runLength = 1;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t end = i;
    while (end < words.size() && words[end] == 0) ++end;
    if (end - i > runLength) {
      runStart = i;
      runLength = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i == runStart) {
      text += "::";
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(words[i]));
    text += group;
  }
  return text;
}

}  // namespace vantick::probe
