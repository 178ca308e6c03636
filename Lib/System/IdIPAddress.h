// An IP address as a value: its version and its 4 or 16 bytes in network
// order. Texts become addresses in two ways and addresses become texts in
// two ways, each in one place:
//  - the library's reader, as lenient as the library has always been (the
//    address parts in the integer syntax of TextToInt), and the strict
//    reader of what a request to the prober may write (the plain decimal and
//    RFC 4291 forms, nothing the C library's older readers take otherwise);
//  - the library's own form (IPv6 as eight upper-case groups, never
//    shortened) and the RFC 5952 form that people read.
// The system reaches no IPv6 zone: a text with one is a name for the
// resolver, and the address it gives carries none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum TIdIPVersion : int { Id_IPv4 = 0, Id_IPv6 = 1 };

class TIdIPAddress {
 public:
  // 0.0.0.0.
  TIdIPAddress() = default;

  // The any-address of the version (0.0.0.0 or ::). Raises
  // EIdIPVersionUnsupported for another version.
  static TIdIPAddress Any(TIdIPVersion version);
  // The first 4 (Id_IPv4) or 16 (Id_IPv6) bytes, in network order. Another
  // version, or fewer bytes than the version needs, raises
  // EIdIPVersionUnsupported.
  static TIdIPAddress FromBytes(TIdIPVersion version, std::span<const std::uint8_t> bytes);

  // The library's reader. IPv4: four parts separated by '.', each a number
  // in the syntax of TextToInt worth 0 to 255 (so " 10 . 0 . 0 . 1 ",
  // "0x7F.0.0.1" and "010.0.0.1", which is ten, are addresses); one trailing
  // '.' is tolerated. IPv6: groups of hexadecimal digits worth at most FFFF,
  // one "::", a leading or trailing ':' read as a 0 group, an embedded IPv4
  // part of four decimal parts (of whose last part only three characters
  // count); groups left out at the end are 0 ("1:2:3" is 1:2:3:0:0:0:0:0).
  // Nothing for a text that is not an address of `version`; another version
  // raises EIdIPVersionUnsupported.
  static std::optional<TIdIPAddress> TryParse(std::string_view text, TIdIPVersion version);
  // As TryParse, raising for a text that is not an address: EConvertError
  // for IPv4, EIdInvalidIPv6Address naming the text for IPv6.
  static TIdIPAddress Parse(std::string_view text, TIdIPVersion version);

  // The strict reader. IPv4: four decimal parts of 0 to 255 without leading
  // zeros. IPv6: a text form of RFC 4291 (eight groups of one to four
  // hexadecimal digits, the last two of which may be a strict IPv4 address,
  // and one "::" for a run of one or more zero groups), without brackets or
  // zone.
  static std::optional<TIdIPAddress> TryParseStrict(std::string_view text, TIdIPVersion version);
  // Either version: IPv4 first, then IPv6.
  static std::optional<TIdIPAddress> TryParseStrict(std::string_view text);

  TIdIPVersion Version() const { return version_; }
  // 4 or 16 bytes.
  std::span<const std::uint8_t> Bytes() const {
    return std::span<const std::uint8_t>(bytes_.data(), version_ == Id_IPv4 ? 4 : 16);
  }
  // ::ffff:a.b.c.d, which a connect over IPv6 takes to the IPv4 address.
  bool IsIPv4Mapped() const;
  // The IPv4 address of an IPv4-mapped address; any other address itself.
  TIdIPAddress Unmapped() const;
  // 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address.
  bool IsLoopback() const;

  // The library's form: "a.b.c.d", or eight upper-case hexadecimal groups
  // without leading zeros joined by ':', never shortened.
  std::string Text() const;
  // RFC 5952: "a.b.c.d", or lower-case groups without leading zeros with the
  // longest run of two or more zero groups (the first of equals) as "::".
  // An IPv4-mapped address keeps its hexadecimal groups (::ffff:7f00:1).
  std::string Rfc5952Text() const;

  friend bool operator==(const TIdIPAddress&, const TIdIPAddress&) = default;

 private:
  TIdIPVersion version_ = Id_IPv4;
  // IPv4 uses the first four; the rest stay 0, so that equality can compare
  // all of them.
  std::array<std::uint8_t, 16> bytes_{};
};
