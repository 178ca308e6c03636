/*
 * Reads IPv4 and IPv6 texts into addresses and writes addresses back as text. Two pairs of readers
 * do the parsing: the lenient pair serves TryParse and Parse, the strict pair serves both
 * TryParseStrict forms. A reader answers a bad text with an empty result, which Parse alone turns
 * into an exception. IPv6 readers work in eight 16-bit groups, FromGroups turns these into
 * network-order bytes, and FromBytes builds the value for either version. Text and Rfc5952Text go
 * the other way through ToGroups, and nothing here keeps state between calls.
 */
#include "IdIPAddress.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "IdException.h"
#include "IdGlobal.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

namespace {

using Groups = std::array<std::uint16_t, 8>;

// The attribute lets callers omit a return after the call. It holds only while RaiseWithMessage
// throws; coming back from here would be undefined behaviour.
[[noreturn]] void ThrowVersionUnsupported() {
  EIdIPVersionUnsupported::RaiseWithMessage(std::string(texts::RSIPVersionUnsupported));
}

// TIdIPVersion has int as its underlying type, so a cast can give it a value other than 0 or 1.
// Once this check has passed, code may treat "not Id_IPv4" as Id_IPv6.
void CheckVersion(TIdIPVersion version) {
  if (version != Id_IPv4 && version != Id_IPv6) ThrowVersionUnsupported();
}

// Plain range comparisons keep the answer independent of the locale and well defined for negative
// char values.
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The library's IPv4 reader: four parts in the integer syntax, each 0..255.
std::optional<std::array<std::uint8_t, 4>> ReadLenientIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  // TakeToken eats the string it reads from, so it gets a copy. For a text with too few parts it
  // returns an empty head, which TryTextToInt refuses: "10.1" fails at the third part.
  std::string rest(text);
  for (auto& byte : bytes) {
    const std::optional<std::int32_t> value = TryTextToInt(TakeToken(rest, "."));
    if (!value || *value < 0 || *value > 255) return std::nullopt;
    byte = static_cast<std::uint8_t>(*value);
  }
  if (!rest.empty()) return std::nullopt;
  return bytes;
}

// One group of the library's IPv6 reader: hexadecimal digits worth at most
// FFFF, read with the integer syntax's "$" form.
std::optional<std::uint16_t> ReadLenientGroup(std::string_view group) {
  // An empty group becomes a lone "$", which is no number. Length is not limited, only value:
  // "0001F" is 31, while "FFFFFFFF" wraps to -1 and fails the test for negatives.
  std::string hexText = "$";
  hexText += group;
  const std::optional<std::int32_t> value = TryTextToInt(hexText);
  if (!value || *value < 0 || *value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The library's IPv6 reader. Its rules are older than RFC 4291's grammar and
// are kept as they are, quirks included, because every text that the
// library ever connected to must still reach the same address.
std::optional<Groups> ReadLenientIPv6(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string a(text);
  // A 0 added at an open end gives each outer colon a group beside it, so "::1" is handled as
  // "0::1" and "1::" as "1::0".
  if (a.front() == ':') a.insert(a.begin(), '0');
  if (a.back() == ':') a.push_back('0');

  std::vector<std::size_t> colons;
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i];
    if (c == '.') {
      dots.push_back(i);
      if (dots.size() > 3) return std::nullopt;
    } else if (c == ':') {
      colons.push_back(i);
      if (colons.size() > 7) return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      // always accepted
    } else if (IsHexDigit(c)) {
      // Once a dot has been seen, the rest belongs to the decimal IPv4 part, where hexadecimal
      // letters have no place.
      if (!dots.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  if (dots.size() == 3) {
    // The IPv4 part must be last, so no colon may follow a dot. It fills two groups, which leaves
    // room for six others and thus at most six colons. The minimum of two colons also makes
    // colons[0] and colons.back() valid below.
    if (colons.size() < 2 || colons.size() > 6 || colons.back() > dots.front()) return std::nullopt;
  } else if (dots.empty()) {
    if (colons.size() < 2 || colons.size() > 7) return std::nullopt;
  } else {
    return std::nullopt;
  }

  // Groups that the text leaves out at its end are 0.
  Groups groups{};
  // The next free position in groups. A "::" moves it forward without writing, since the skipped
  // groups are already 0.
  std::size_t count = 0;
  const std::string_view view(a);
  auto append = [&](std::string_view groupText) {
    const std::optional<std::uint16_t> group = ReadLenientGroup(groupText);
    if (!group || count >= groups.size()) return false;
    groups[count++] = *group;
    return true;
  };

  if (!append(view.substr(0, colons[0]))) return std::nullopt;
  bool sawDoubleColon = false;
  for (std::size_t k = 1; k < colons.size(); ++k) {
    if (colons[k] == colons[k - 1] + 1) {
      if (sawDoubleColon) return std::nullopt;
      sawDoubleColon = true;
      const std::size_t fill = 8 - colons.size() - (dots.empty() ? 0 : 1);
      count += fill;
    } else {
      const std::size_t start = colons[k - 1] + 1;
      if (!append(view.substr(start, colons[k] - start))) return std::nullopt;
    }
  }

  if (dots.empty()) {
    if (!append(view.substr(colons.back() + 1))) return std::nullopt;
  } else {
    // Only three characters of the last part count: "::1.2.3.2555" is
    // ::1.2.3.255.
    const std::string_view parts[4] = {
        view.substr(colons.back() + 1, dots[0] - colons.back() - 1),
        view.substr(dots[0] + 1, dots[1] - dots[0] - 1),
        view.substr(dots[1] + 1, dots[2] - dots[1] - 1),
        view.substr(dots[2] + 1, 3),
    };
    std::uint8_t bytes[4];
    // The integer syntax applies here too, so leading zeros are accepted and stay decimal: "010"
    // is 10.
    for (int n = 0; n < 4; ++n) {
      const std::optional<std::int32_t> value = TryTextToInt(parts[n]);
      if (!value || *value < 0 || *value > 255) return std::nullopt;
      bytes[n] = static_cast<std::uint8_t>(*value);
    }
    if (count + 2 > groups.size()) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    groups[count++] = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
  }
  return groups;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal parts of 0 to 255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> ReadStrictIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (int part = 0; part < 4; ++part) {
    // The fourth part runs to the end of the text, so any further dot lands among its digits and
    // is refused there.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    // A leading zero would make the C library's older reader take the part
    // as octal, so that the address checked and the address connected to
    // could differ.
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), IsDecimalDigit) ||
        (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    // No dot follows the last part, and removing one character more would go past the end of the
    // view.
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return bytes;
}

// The groups of one side of a "::" (or of a text without one), appended to
// `out`. The last group of the tail may be a strict IPv4 address.
bool ReadStrictGroups(std::string_view part, bool mayEndInIPv4, std::vector<std::uint16_t>& out) {
  // An empty side of a "::" contributes no groups. An empty text without "::" also passes here,
  // and the caller refuses it for not having eight groups.
  if (part.empty()) return true;
  while (true) {
    const std::size_t colon = part.find(':');
    const std::string_view group = part.substr(0, colon);
    if (colon == std::string_view::npos && mayEndInIPv4 && group.find('.') != std::string_view::npos) {
      const auto bytes = ReadStrictIPv4(group);
      if (!bytes) return false;
      out.push_back(static_cast<std::uint16_t>((*bytes)[0] << 8 | (*bytes)[1]));
      out.push_back(static_cast<std::uint16_t>((*bytes)[2] << 8 | (*bytes)[3]));
      return true;
    }
    // An empty group means a stray colon: in "1:" the loop comes round with nothing left and fails
    // here. The limit of four digits keeps the value within FFFF, so the cast below loses nothing.
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), IsHexDigit)) return false;
    unsigned value = 0;
    for (const char c : group) {
      const unsigned digit = IsDecimalDigit(c)                 ? static_cast<unsigned>(c - '0')
                             : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                                                      : static_cast<unsigned>(c - 'A' + 10);
      value = value * 16 + digit;
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    part.remove_prefix(colon + 1);
  }
}

// RFC 4291's text forms. The library's own reader is more lenient (a
// trailing colon, a NUL that ends the text), which a request must not rely
// on.
std::optional<Groups> ReadStrictIPv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  // Searching from gap + 1 rather than gap + 2 also catches an overlapping pair, so ":::" is
  // refused.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  Groups groups{};
  if (gap == std::string_view::npos) {
    if (!ReadStrictGroups(text, true, head) || head.size() != 8) return std::nullopt;
    std::copy(head.begin(), head.end(), groups.begin());
    return groups;
  }
  if (!ReadStrictGroups(text.substr(0, gap), false, head)) return std::nullopt;
  if (!ReadStrictGroups(text.substr(gap + 2), true, tail)) return std::nullopt;
  // At most seven written groups, so that the "::" stands for at least one zero group.
  if (head.size() + tail.size() > 7) return std::nullopt;
  std::copy(head.begin(), head.end(), groups.begin());
  // The tail is aligned to the end. For "1::2:3" the head fills group 0, the tail groups 6 and 7,
  // and groups 1 to 5 stay 0.
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return groups;
}

TIdIPAddress FromGroups(const Groups& groups) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return TIdIPAddress::FromBytes(Id_IPv6, bytes);
}

// Needs all 16 bytes and does not check for them, so callers handle IPv4 before coming here.
Groups ToGroups(std::span<const std::uint8_t> bytes) {
  Groups groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  return groups;
}

std::string DottedText(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

}  // namespace

TIdIPAddress TIdIPAddress::Any(TIdIPVersion version) {
  CheckVersion(version);
  TIdIPAddress address;
  address.version_ = version;
  return address;
}

TIdIPAddress TIdIPAddress::FromBytes(TIdIPVersion version, std::span<const std::uint8_t> bytes) {
  CheckVersion(version);
  const std::size_t size = version == Id_IPv4 ? 4 : 16;
  // A buffer that is too short raises the same exception as an unknown version. Surplus bytes are
  // ignored and not copied, which keeps the unused tail of an IPv4 value at 0 for equality.
  if (bytes.size() < size) ThrowVersionUnsupported();
  TIdIPAddress address;
  address.version_ = version;
  std::copy_n(bytes.begin(), size, address.bytes_.begin());
  return address;
}

std::optional<TIdIPAddress> TIdIPAddress::TryParse(std::string_view text, TIdIPVersion version) {
  CheckVersion(version);
  if (version == Id_IPv4) {
    const auto bytes = ReadLenientIPv4(text);
    if (!bytes) return std::nullopt;
    return FromBytes(Id_IPv4, *bytes);
  }
  const auto groups = ReadLenientIPv6(text);
  if (!groups) return std::nullopt;
  return FromGroups(*groups);
}

TIdIPAddress TIdIPAddress::Parse(std::string_view text, TIdIPVersion version) {
  if (std::optional<TIdIPAddress> address = TryParse(text, version)) return *address;
  // An unknown version has already raised inside TryParse, so only the two valid ones get here.
  // The exception types differ by version, and a handler for one need not catch the other.
  if (version == Id_IPv4) throw EConvertError::CreateFormatted(texts::RSInvalidIPv4Address, {text});
  throw EIdInvalidIPv6Address::CreateFormatted(texts::RSInvalidIPv6Address, {text});
}

std::optional<TIdIPAddress> TIdIPAddress::TryParseStrict(std::string_view text, TIdIPVersion version) {
  CheckVersion(version);
  if (version == Id_IPv4) {
    const auto bytes = ReadStrictIPv4(text);
    if (!bytes) return std::nullopt;
    return FromBytes(Id_IPv4, *bytes);
  }
  const auto groups = ReadStrictIPv6(text);
  if (!groups) return std::nullopt;
  return FromGroups(*groups);
}

std::optional<TIdIPAddress> TIdIPAddress::TryParseStrict(std::string_view text) {
  // The order cannot change the result: a strict IPv6 text contains a colon, which the IPv4 reader
  // refuses.
  if (auto address = TryParseStrict(text, Id_IPv4)) return address;
  return TryParseStrict(text, Id_IPv6);
}

bool TIdIPAddress::IsIPv4Mapped() const {
  if (version_ != Id_IPv6) return false;
  return std::all_of(bytes_.begin(), bytes_.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

TIdIPAddress TIdIPAddress::Unmapped() const {
  if (!IsIPv4Mapped()) return *this;
  // The IPv4 address sits in the last four bytes, after ten zero bytes and two of FF.
  return FromBytes(Id_IPv4, std::span<const std::uint8_t>(bytes_).subspan(12, 4));
}

bool TIdIPAddress::IsLoopback() const {
  const TIdIPAddress address = Unmapped();
  if (address.version_ == Id_IPv4) return address.bytes_[0] == 127;
  return std::all_of(address.bytes_.begin(), address.bytes_.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         address.bytes_[15] == 1;
}

std::string TIdIPAddress::Text() const {
  if (version_ == Id_IPv4) return DottedText(Bytes());
  std::string text;
  for (const std::uint16_t group : ToGroups(Bytes())) {
    if (!text.empty()) text += ':';
    text += FormatText("%X", {static_cast<unsigned>(group)});
  }
  return text;
}

std::string TIdIPAddress::Rfc5952Text() const {
  if (version_ == Id_IPv4) return DottedText(Bytes());
  const Groups groups = ToGroups(Bytes());
  // The longest run of two or more zero groups; the first of equals.
  std::size_t runStart = groups.size();
  // Starting at 1 means a single zero group never counts as a run. With runStart at 8, past the
  // last group, the output loop writes no "::" unless a run is found.
  std::size_t runLength = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    // Strictly greater keeps the first of equal runs. In 2001:0:0:1:0:0:0:1 the run at 1 has
    // length 2, then the one at 4 has length 3 and wins, giving "2001:0:0:1::1".
    if (end - i > runLength) {
      runStart = i;
      runLength = end - i;
    }
    // A nonzero group leaves end equal to i, so the extra step is what keeps the loop moving.
    i = end == i ? i + 1 : end;
  }
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == runStart) {
      text += "::";
      // The loop's own increment adds the last step past the run.
      i += runLength - 1;
      continue;
    }
    // After a "::" the separator is already there; another colon would make the text invalid.
    if (!text.empty() && !text.ends_with(':')) text += ':';
    text += FormatText("%x", {static_cast<unsigned>(groups[i])});
  }
  return text;
}
