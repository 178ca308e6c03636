// The IP address value: both readers, both forms, and their round trips.
//  - The library's IPv4 reader takes exactly four dot-separated parts (a
//    fifth, empty part is allowed: "1.2.3.4.") whose numbers in the integer
//    syntax lie in 0..255, and gives those four numbers; Parse raises
//    EConvertError naming the text exactly when it refuses.
//  - The library's IPv6 reader gives an address whose library form reads
//    back as itself; where the C library also reads the text (inet_pton),
//    both read the same address; Parse raises EIdInvalidIPv6Address naming
//    the text exactly when it refuses.
//  - The strict readers take exactly what the C library's inet_pton takes
//    (the IPv6 one only from hexadecimal digits, colons and dots), with the
//    same bytes; where the library's reader takes a strict text too, it
//    reads the same address.
//  - Any 4 or 16 bytes: the library's form reads back with the library's
//    reader and the strict one, the RFC 5952 form with the strict one; the
//    RFC 5952 form is inet_ntop's, except where inet_ntop writes an IPv4 tail
//    (::a.b.c.d, ::ffff:a.b.c.d).
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "IdException.h"
#include "IdGlobal.h"
#include "IdIPAddress.h"

namespace {

using vantick::fuzz::Require;

std::vector<std::string> SplitAtDots(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool SameBytes(const TIdIPAddress& address, const std::uint8_t* bytes) {
  return std::memcmp(address.Bytes().data(), bytes, address.Bytes().size()) == 0;
}

void CheckLenientIPv4(const std::string& text, std::string_view view) {
  std::vector<std::string> parts = SplitAtDots(text);
  bool expected = parts.size() == 4 || (parts.size() == 5 && parts[4].empty());
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; expected && i < 4; ++i) {
    const std::int32_t value = TextToIntDef(parts[i], -1);
    expected = value >= 0 && value <= 255;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  const std::optional<TIdIPAddress> address = TIdIPAddress::TryParse(text, Id_IPv4);
  Require(address.has_value() == expected, "the IPv4 reader disagrees with four parts in 0..255", view);
  if (address) {
    Require(address->Version() == Id_IPv4 && SameBytes(*address, bytes.data()),
            "the IPv4 reader gives other bytes than the four parts", view);
  }
  try {
    const TIdIPAddress parsed = TIdIPAddress::Parse(text, Id_IPv4);
    Require(address && parsed == *address, "Parse takes an IPv4 text that TryParse refuses", view);
  } catch (const EConvertError& failure) {
    Require(!address, "Parse refuses an IPv4 text that TryParse takes", view);
    Require(failure.Message() == text + " is not a valid IPv4 address", "the IPv4 refusal does not name the text",
            view);
  }
}

void CheckLenientIPv6(const std::string& text, std::string_view view) {
  const std::optional<TIdIPAddress> address = TIdIPAddress::TryParse(text, Id_IPv6);
  try {
    const TIdIPAddress parsed = TIdIPAddress::Parse(text, Id_IPv6);
    Require(address && parsed == *address, "Parse takes an IPv6 text that TryParse refuses", view);
  } catch (const EIdInvalidIPv6Address& failure) {
    Require(!address, "Parse refuses an IPv6 text that TryParse takes", view);
    Require(failure.Message() == text + " is not a valid IPv6 address", "the IPv6 refusal does not name the text",
            view);
  }
  if (!address) return;
  Require(address->Version() == Id_IPv6, "the IPv6 reader gives another version", view);
  Require(TIdIPAddress::TryParse(address->Text(), Id_IPv6) == address,
          "the library's form of a read address reads as another address", view);
  std::array<std::uint8_t, 16> system{};
  if (text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), system.data()) == 1) {
    Require(SameBytes(*address, system.data()), "the C library reads the text as another address", view);
  }
}

void CheckStrict(const std::string& text, std::string_view view) {
  const bool plain = text.find('\0') == std::string::npos;
  std::array<std::uint8_t, 16> system{};

  const std::optional<TIdIPAddress> ipv4 = TIdIPAddress::TryParseStrict(text, Id_IPv4);
  if (plain) {
    const bool systemReads = inet_pton(AF_INET, text.c_str(), system.data()) == 1;
    Require(ipv4.has_value() == systemReads, "the strict IPv4 reader disagrees with inet_pton", view);
    if (ipv4) Require(SameBytes(*ipv4, system.data()), "the strict IPv4 reader gives other bytes", view);
  } else {
    Require(!ipv4, "the strict IPv4 reader takes a NUL", view);
  }

  const std::optional<TIdIPAddress> ipv6 = TIdIPAddress::TryParseStrict(text, Id_IPv6);
  if (plain) {
    const bool characters = text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    const bool systemReads = characters && inet_pton(AF_INET6, text.c_str(), system.data()) == 1;
    Require(ipv6.has_value() == systemReads, "the strict IPv6 reader disagrees with inet_pton", view);
    if (ipv6) Require(SameBytes(*ipv6, system.data()), "the strict IPv6 reader gives other bytes", view);
  } else {
    Require(!ipv6, "the strict IPv6 reader takes a NUL", view);
  }

  Require(!(ipv4 && ipv6), "a text is an address of both versions", view);
  const std::optional<TIdIPAddress> either = TIdIPAddress::TryParseStrict(text);
  Require(either == (ipv4 ? ipv4 : ipv6), "the reader of either version differs from the version's own", view);
  if (either) {
    const std::optional<TIdIPAddress> lenient = TIdIPAddress::TryParse(text, either->Version());
    Require(!lenient || *lenient == *either, "the two readers take one text as two addresses", view);
  }
}

void CheckForms(const std::uint8_t* data, std::size_t size, std::string_view view) {
  char system[INET6_ADDRSTRLEN] = {};
  if (size >= 4) {
    const TIdIPAddress ipv4 = TIdIPAddress::FromBytes(Id_IPv4, std::span(data, 4));
    Require(TIdIPAddress::TryParse(ipv4.Text(), Id_IPv4) == ipv4, "a written IPv4 address reads back differently",
            view);
    Require(TIdIPAddress::TryParseStrict(ipv4.Rfc5952Text()) == ipv4,
            "a written IPv4 address is no strict address text", view);
    Require(inet_ntop(AF_INET, data, system, sizeof system) != nullptr && ipv4.Text() == system,
            "the IPv4 form differs from inet_ntop's", view);
  }
  if (size >= 16) {
    const TIdIPAddress ipv6 = TIdIPAddress::FromBytes(Id_IPv6, std::span(data, 16));
    Require(TIdIPAddress::TryParse(ipv6.Text(), Id_IPv6) == ipv6,
            "the library's form of an IPv6 address reads back differently", view);
    Require(TIdIPAddress::TryParseStrict(ipv6.Text()) == ipv6,
            "the library's form of an IPv6 address is no strict address text", view);
    const std::string shown = ipv6.Rfc5952Text();
    Require(TIdIPAddress::TryParseStrict(shown) == ipv6, "the RFC 5952 form reads back differently", view);
    Require(shown.find_first_of("ABCDEF") == std::string::npos, "the RFC 5952 form has upper-case digits", view);
    std::array<std::uint16_t, 8> words{};
    for (std::size_t i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    const bool firstFiveZero = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0;
    const bool ipv4Tail = firstFiveZero && ((words[5] == 0 && words[6] != 0) || words[5] == 0xFFFF);
    if (!ipv4Tail) {
      Require(inet_ntop(AF_INET6, data, system, sizeof system) != nullptr && shown == system,
              "the RFC 5952 form differs from inet_ntop's", view);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view view = vantick::fuzz::AsText(data, size);
  const std::string text(view);
  CheckLenientIPv4(text, view);
  CheckLenientIPv6(text, view);
  CheckStrict(text, view);
  CheckForms(data, size, view);
  return 0;
}
