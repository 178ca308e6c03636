// The IPv6 text helpers and the IPv6 text-to-bytes conversion.
//  - NormalizeIPv6Text gives 3 to 8 upper-case hexadecimal groups of one to
//    four digits, or nothing. Its output normalizes to a fixed point at once:
//    to itself, except that the two groups made from an embedded IPv4 part
//    keep their leading zeros (0101), which a second pass drops.
//  - TryIPv6TextToWords succeeds exactly when NormalizeIPv6Text gives a text,
//    reads its groups (missing ones as 0), gives the same words for that
//    text, and leaves the words alone when it fails.
//  - TextToAddress gives the words in network order, or raises
//    EIdInvalidIPv6Address naming the text.
//  - Where the C library also reads the text (inet_pton), or the normalized
//    text has all eight groups, both read the same address.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "IdException.h"
#include "IdGlobal.h"
#include "IdStack.h"
#include "IdStackBSDBase.h"

namespace {

using vantick::fuzz::Require;

std::vector<std::string> Groups(const std::string& text) {
  std::vector<std::string> groups;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    groups.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return groups;
    start = colon + 1;
  }
}

std::string WithoutLeadingZeros(const std::string& text) {
  std::string out;
  for (const std::string& group : Groups(text)) {
    const std::size_t first = group.find_first_not_of('0');
    out += (first == std::string::npos ? "0" : group.substr(first)) + ":";
  }
  out.pop_back();
  return out;
}

bool IsUpperHexGroup(const std::string& group) {
  if (group.empty() || group.size() > 4) return false;
  for (const char c : group) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TIdAddressBytes NetworkOrder(const IPv6Words& words) {
  TIdAddressBytes bytes;
  for (const std::uint16_t word : words) {
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  AcquireStack();  // held for the whole run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view view = vantick::fuzz::AsText(data, size);
  const std::string text(view);
  const std::string normalized = NormalizeIPv6Text(text);

  constexpr IPv6Words kUntouched = {0xDEAD, 0xBEEF, 0xDEAD, 0xBEEF, 0xDEAD, 0xBEEF, 0xDEAD, 0xBEEF};
  IPv6Words words = kUntouched;
  const bool read = TryIPv6TextToWords(text, words);
  Require(read == !normalized.empty(), "TryIPv6TextToWords disagrees with NormalizeIPv6Text", view);

  if (normalized.empty()) {
    Require(words == kUntouched, "a failed read wrote the words", view);
    try {
      dynamic_cast<TIdStackBSDBase&>(*SharedStack).TextToAddress(text, Id_IPv6);
      Require(false, "TextToAddress accepts a text that is no IPv6 address", view);
    } catch (const EIdInvalidIPv6Address& failure) {
      Require(failure.Message() == text + " is not a valid IPv6 address",
              "the refusal does not name the text", view);
    }
    return 0;
  }

  const std::vector<std::string> groups = Groups(normalized);
  Require(groups.size() >= 3 && groups.size() <= 8, "the normalized text has not 3 to 8 groups", view);
  IPv6Words expected{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    Require(IsUpperHexGroup(groups[i]), "a normalized group is not 1 to 4 upper-case digits", view);
    expected[i] = static_cast<std::uint16_t>(std::stoul(groups[i], nullptr, 16));
  }
  Require(words == expected, "the words are not the normalized groups", view);

  const std::string twice = NormalizeIPv6Text(normalized);
  const bool embeddedIPv4 = text.find('.') != std::string::npos;
  Require(twice == (embeddedIPv4 ? WithoutLeadingZeros(normalized) : normalized),
          "normalizing the normalized text changes more than the IPv4 groups' zeros", view);
  Require(NormalizeIPv6Text(twice) == twice, "normalizing is not settled after two passes", view);
  IPv6Words again = kUntouched;
  Require(TryIPv6TextToWords(normalized, again) && again == words,
          "the normalized text reads as other words", view);

  const TIdAddressBytes bytes = dynamic_cast<TIdStackBSDBase&>(*SharedStack).TextToAddress(text, Id_IPv6);
  Require(bytes == NetworkOrder(words), "TextToAddress differs from the words", view);

  std::array<std::uint8_t, 16> system{};
  if (groups.size() == 8) {
    Require(inet_pton(AF_INET6, normalized.c_str(), system.data()) == 1,
            "the C library refuses a full normalized text", view);
    Require(std::memcmp(system.data(), bytes.data(), 16) == 0,
            "the C library reads the normalized text as another address", view);
  }
  if (text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), system.data()) == 1) {
    Require(std::memcmp(system.data(), bytes.data(), 16) == 0,
            "the C library reads the text as another address", view);
  }
  return 0;
}
