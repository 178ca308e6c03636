/*
 * Turns allow entries into address ranges once, then answers whether an address lies in one of
 * them. FromEntries tries each entry as an address first and hands only the rest to the resolver
 * as host names. Stored and queried addresses both pass through Unmapped, so they are compared in
 * the same form. A default-built list allows everything, while one from FromEntries is restricted
 * even without ranges, and then allows nothing.
 */
#include "AllowList.h"

#include <algorithm>
#include <span>

#include "IdGlobal.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

int Bits(const TIdIPAddress& address) { return address.Version() == Id_IPv4 ? 32 : 128; }

std::optional<int> PrefixBits(std::string_view text, int maximum) {
  // At most three digits, so std::stoi cannot overflow or throw; a sign or a space is refused too.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int bits = std::stoi(std::string(text));
  if (bits > maximum) return std::nullopt;
  return bits;
}

}  // namespace

std::optional<TIdIPAddress> ReadAllowedAddress(std::string_view text) {
  const std::optional<TIdIPAddress> address = TIdIPAddress::TryParseStrict(text);
  if (!address) return std::nullopt;
  return address->Unmapped();
}

bool AllowList::Range::Contains(const TIdIPAddress& address) const {
  if (address.Version() != base.Version()) return false;
  const std::span<const std::uint8_t> bytes = address.Bytes();
  const std::span<const std::uint8_t> baseBytes = base.Bytes();
  int bits = prefixBits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((bytes[i] & mask) != (baseBytes[i] & mask)) return false;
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
    // Done after the prefix is split off, so "[::1]/128" is read but "[::1/128]" is not.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);

    if (const std::optional<TIdIPAddress> address = ReadAllowedAddress(text)) {
      int bits = Bits(*address);
      if (slash != std::string_view::npos) {
        // A mapped range is written with the IPv6 prefix length.
        const bool mappedText = text.find(':') != std::string_view::npos && address->Version() == Id_IPv4;
        const std::optional<int> given = PrefixBits(bitsText, mappedText ? 128 : Bits(*address));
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
      if (const std::optional<TIdIPAddress> address = ReadAllowedAddress(addressText)) {
        list.ranges_.push_back({*address, Bits(*address)});
      }
    }
  }
  return list;
}

bool AllowList::Allows(const TIdIPAddress& address) const {
  if (!restricted_) return true;
  const TIdIPAddress reached = address.Unmapped();
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) { return range.Contains(reached); });
}

bool AllowList::Allows(std::string_view addressText) const {
  const std::optional<TIdIPAddress> address = ReadAllowedAddress(addressText);
  return address && Allows(*address);
}

std::string AllowList::Describe() const {
  if (!restricted_) return "any";
  std::string text;
  for (const Range& range : ranges_) {
    if (!text.empty()) text += ", ";
    text += range.base.Rfc5952Text() + "/" + std::to_string(range.prefixBits);
  }
  return text;
}

}  // namespace vantick::serve
