#include "AllowList.h"

#include <algorithm>

#include "IdGlobal.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

std::optional<int> PrefixBits(std::string_view text, int maximum) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int bits = std::stoi(std::string(text));
  if (bits > maximum) return std::nullopt;
  return bits;
}

}  // namespace

std::optional<IpAddress> IpAddress::FromText(std::string_view text) {
  IpAddress address;
  if (IsDottedIPv4(text)) {
    std::string rest(text);
    for (int part = 0; part < 4; ++part) {
      address.bytes[part] = static_cast<std::uint8_t>(TextToInt(TakeToken(rest, ".")));
    }
    return address;
  }
  IPv6Words words{};
  if (!IsIPv6Address(text) || !TryIPv6TextToWords(text, words)) return std::nullopt;
  const bool mapped = std::all_of(words.begin(), words.begin() + 5, [](std::uint16_t w) { return w == 0; }) &&
                      words[5] == 0xFFFF;
  if (mapped) {
    address.bytes[0] = static_cast<std::uint8_t>(words[6] >> 8);
    address.bytes[1] = static_cast<std::uint8_t>(words[6] & 0xFF);
    address.bytes[2] = static_cast<std::uint8_t>(words[7] >> 8);
    address.bytes[3] = static_cast<std::uint8_t>(words[7] & 0xFF);
    return address;
  }
  address.family = AddressFamily::IPv6;
  for (int i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
  }
  return address;
}

std::string IpAddress::ToText() const {
  if (family == AddressFamily::IPv4) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  }
  // RFC 5952: lower case, no leading zeros, the longest run of two or more
  // zero groups (the first of equals) written "::".
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLength && j - i >= 2) {
      runStart = i;
      runLength = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    text += FormatText("%x", {groups[i]});
  }
  return text;
}

bool AllowList::Range::Contains(const IpAddress& address) const {
  if (address.family != base.family) return false;
  int bits = prefixBits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((address.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

Parsed<AllowList> AllowList::FromEntries(const std::vector<std::string>& entries, const HostNameResolver& resolve) {
  AllowList list;
  list.restricted_ = true;
  for (const std::string& entry : entries) {
    std::string_view text = entry;
    std::string_view bitsText;
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
      bitsText = text.substr(slash + 1);
      text = text.substr(0, slash);
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);

    if (const std::optional<IpAddress> address = IpAddress::FromText(text)) {
      int bits = address->Bits();
      if (slash != std::string_view::npos) {
        // A mapped range is written with the IPv6 prefix length.
        const bool mappedText = text.find(':') != std::string_view::npos && address->family == AddressFamily::IPv4;
        const std::optional<int> given = PrefixBits(bitsText, mappedText ? 128 : address->Bits());
        if (!given || (mappedText && *given < 96)) return Refusal{FormatText(texts::BadAllowEntry, {entry})};
        bits = mappedText ? *given - 96 : *given;
      }
      list.ranges_.push_back({*address, bits});
      continue;
    }

    // A host name: the characters of a target's host, and no prefix.
    const bool name = slash == std::string_view::npos && !text.empty() && text.size() <= 253 &&
                      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                          std::string_view::npos &&
                      text.find_first_not_of("0123456789.") != std::string_view::npos;
    if (!name) return Refusal{FormatText(texts::BadAllowEntry, {entry})};
    std::string failure;
    const std::vector<std::string> addresses = resolve(std::string(text), failure);
    if (addresses.empty()) {
      return Refusal{FormatText(texts::UnresolvedAllowName, {entry, failure.empty() ? "no address" : failure})};
    }
    for (const std::string& addressText : addresses) {
      if (const std::optional<IpAddress> address = IpAddress::FromText(addressText)) {
        list.ranges_.push_back({*address, address->Bits()});
      }
    }
  }
  return list;
}

bool AllowList::Allows(const IpAddress& address) const {
  if (!restricted_) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) { return range.Contains(address); });
}

bool AllowList::Allows(std::string_view addressText) const {
  const std::optional<IpAddress> address = IpAddress::FromText(addressText);
  return address && Allows(*address);
}

std::string AllowList::Describe() const {
  if (!restricted_) return "any";
  std::string text;
  for (const Range& range : ranges_) {
    if (!text.empty()) text += ", ";
    text += range.base.ToText() + "/" + std::to_string(range.prefixBits);
  }
  return text;
}

}  // namespace vantick::serve
