// The IP address value: the library's lenient reader, the strict reader,
// the library's form and the RFC 5952 form.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdIPAddress.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TIdIPAddress Address(TIdIPVersion version, const Bytes& bytes) { return TIdIPAddress::FromBytes(version, bytes); }

// Turns an optional address into optional bytes, so a refused text and an accepted one can be
// compared with the expected value in a single EXPECT_EQ.
std::optional<Bytes> BytesOf(const std::optional<TIdIPAddress>& address) {
  if (!address) return std::nullopt;
  return Bytes(address->Bytes().begin(), address->Bytes().end());
}

struct ReadCase {
  std::string text;
  // Empty: the text is no address of the version.
  std::optional<Bytes> bytes;
};

// Each of the four parts follows the syntax of TextToIntDef, so blanks, signs and hex prefixes
// pass and 010 is 10, not 8. The value must then lie in 0 to 255: "-0" passes as 0, while "-1" and
// "256" do not. There must be exactly four parts, so the short and single-number forms are
// refused.
TEST(IPAddressLenient, ReadsIPv4PartsInTheIntegerSyntax) {
  const std::vector<ReadCase> cases = {
      {"10.0.0.1", Bytes{10, 0, 0, 1}},
      {"010.000.000.001", Bytes{10, 0, 0, 1}},
      {" 10 . 0 . 0 . 1 ", Bytes{10, 0, 0, 1}},
      {"+10.0.0.1", Bytes{10, 0, 0, 1}},
      {"-0.0.0.0", Bytes{0, 0, 0, 0}},
      {"0x7F.0.0.1", Bytes{127, 0, 0, 1}},
      {"$7f.0.0.1", Bytes{127, 0, 0, 1}},
      {"x7f.0.0.X1", Bytes{127, 0, 0, 1}},
      // One trailing dot goes with the fourth part.
      {"1.2.3.4.", Bytes{1, 2, 3, 4}},
      {"255.255.255.255", Bytes{255, 255, 255, 255}},
      {"1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4..", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"256.1.2.3", std::nullopt},
      {"-1.0.0.0", std::nullopt},
      {"1.2.3.4 x", std::nullopt},
      {"1.2.3.x", std::nullopt},
      {"localhost", std::nullopt},
      {"::1", std::nullopt},
      {"2130706433", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<TIdIPAddress> address = TIdIPAddress::TryParse(c.text, Id_IPv4);
    EXPECT_EQ(BytesOf(address), c.bytes) << "text '" << c.text << "'";
    // A refused text has no version to check, and reading through an empty optional is undefined.
    if (address) {
      EXPECT_EQ(address->Version(), Id_IPv4) << "text '" << c.text << "'";
    }
  }
}

// These rows pin down what callers may already depend on, including results a standard reader
// would not give. An IPv4 tail fills the last two groups: 192.168 becomes C0A8 and 1.1 becomes
// 101. In "::1.2.3.2555" the last part is cut to 255, so 3.255 becomes 3FF. "1:2:3" is filled up
// with zero groups, yet "1:2" is refused.
TEST(IPAddressLenient, ReadsIPv6TextsAsTheLibraryAlwaysHas) {
  const struct {
    std::string text;
    // The library's form of the address; empty for no address.
    std::string libraryText;
  } cases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"fe80::1", "FE80:0:0:0:0:0:0:1"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"0001:00ab::", "1:AB:0:0:0:0:0:0"},
      {"::ffff:192.168.1.1", "0:0:0:0:0:FFFF:C0A8:101"},
      {"fe80::202:b3ff:fe1e:8329", "FE80:0:0:0:202:B3FF:FE1E:8329"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // Groups left out at the end are 0.
      {"1:2:3", "1:2:3:0:0:0:0:0"},
      // Only three characters of the last IPv4 part count.
      {"::1.2.3.2555", "0:0:0:0:0:0:102:3FF"},
      // A leading or trailing ':' stands before or after a 0 group.
      {":1:2", "0:1:2:0:0:0:0:0"},
      {"1:2:", "1:2:0:0:0:0:0:0"},
      {"", ""},
      {"1:2", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"12345::", ""},
      {"::g", ""},
      {" ::1", ""},
      {"::1%lo", ""},
      {"[::1]", ""},
      {"1.2.3.4", ""},
      {"::1.2.3", ""},
      {"::ffff:1.2.3.256", ""},
      {"::1.2:3.4.5", ""},
      {"::1:2.3.4.5:6", ""},
      {"::a.1.2.3", ""},
      {"::1.2.3.a", ""},
      // RFC 4291 writes this one; the library's reader never took it.
      {"1:2:3:4:5:6:7::", ""},
  };
  for (const auto& c : cases) {
    const std::optional<TIdIPAddress> address = TIdIPAddress::TryParse(c.text, Id_IPv6);
    // Comparing through Text() checks the reader and the library's form together: upper-case hex,
    // no leading zeros, and every zero group written out.
    EXPECT_EQ(address ? address->Text() : std::string(), c.libraryText) << "text '" << c.text << "'";
    if (address) {
      EXPECT_EQ(address->Version(), Id_IPv6) << "text '" << c.text << "'";
    }
  }
}

// Parse reports what TryParse answers with an empty optional. The exception type depends on the
// version asked for: EConvertError for IPv4 and EIdInvalidIPv6Address for IPv6, so a caller that
// handles both versions has to expect both.
TEST(IPAddressLenient, ParseRaisesForATextThatIsNoAddress) {
  for (const std::string text : {"", "1.2.3", "1..2.3", "1.2.3.x", "localhost", "256.1.2.3"}) {
    try {
      TIdIPAddress::Parse(text, Id_IPv4);
      ADD_FAILURE() << "nothing raised for '" << text << "'";
    } catch (const EConvertError& e) {
      // The message begins with the text as it was passed in, unlike TextToInt, which puts the
      // trimmed text in quotes.
      EXPECT_EQ(e.Message(), text + " is not a valid IPv4 address");
    }
  }
  try {
    TIdIPAddress::Parse("::g", Id_IPv6);
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), "::g is not a valid IPv6 address");
  }
  EXPECT_EQ(TIdIPAddress::Parse("0x7F.0.0.1", Id_IPv4), Address(Id_IPv4, {127, 0, 0, 1}));
  EXPECT_EQ(TIdIPAddress::Parse("::ffff:192.168.1.1", Id_IPv6),
            Address(Id_IPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 1}));
}

// Where the lenient reader accepts blanks, signs, hex parts and missing groups, this one refuses
// them, and it refuses leading zeros in IPv4 parts because readers disagree on their base. In IPv6
// "::" must stand for at least one group: "1:2:3:4:5:6:7::" has one left to fill,
// "1:2:3:4:5:6:7:8::" has none. Leading zeros in hex groups are fine up to four digits.
TEST(IPAddressStrict, ReadsOnlyPlainDecimalAndRfc4291Texts) {
  const struct {
    std::string text;
    // The RFC 5952 form of the address; empty for no address.
    std::string shown;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"FE80::1", "fe80::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:10.0.0.1", "1:2:3:4:5:6:a00:1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"127.1", ""},
      {"2130706433", ""},
      // Octal to the C library's older reader: 8.0.0.1.
      {"010.0.0.1", ""},
      {"127.0.0.01", ""},
      {"256.0.0.1", ""},
      {"1.2.3.4.", ""},
      {" 1.2.3.4", ""},
      {"+1.2.3.4", ""},
      {"0x7f.0.0.1", ""},
      {"0x7f000001", ""},
      {"f:1:", ""},
      {":1:2:3:4:5:6:7", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::01.2.3.4", ""},
      {"1.2.3.4::", ""},
      {"::1.2.3.4:5", ""},
      {"12345::", ""},
      {std::string("::1\0", 4), ""},
      {"fe80::1%lo", ""},
      {"[::1]", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Without a version argument the reader finds the version from the text itself; the checks
    // below repeat the read with the version fixed.
    const std::optional<TIdIPAddress> address = TIdIPAddress::TryParseStrict(c.text);
    EXPECT_EQ(address ? address->Rfc5952Text() : std::string(), c.shown) << "text '" << c.text << "'";
    // The remaining checks read the address, so a refused text ends here.
    if (!address) continue;
    // Each version reads only its own texts.
    const TIdIPVersion other = address->Version() == Id_IPv4 ? Id_IPv6 : Id_IPv4;
    EXPECT_EQ(TIdIPAddress::TryParseStrict(c.text, address->Version()), address) << "text '" << c.text << "'";
    EXPECT_FALSE(TIdIPAddress::TryParseStrict(c.text, other)) << "text '" << c.text << "'";
    // Where the library's reader takes a strict text too, both read the same
    // address: a check on one and a connect on the other cannot differ.
    if (const auto lenient = TIdIPAddress::TryParse(c.text, address->Version())) {
      EXPECT_EQ(*lenient, *address) << "text '" << c.text << "'";
    }
  }
}

TEST(IPAddressText, TheLibraryFormAndTheRfc5952Form) {
  const struct {
    TIdIPVersion version;
    Bytes bytes;
    std::string libraryText;
    std::string shown;
  } cases[] = {
      {Id_IPv4, {127, 0, 0, 1}, "127.0.0.1", "127.0.0.1"},
      {Id_IPv4, {0, 0, 0, 0}, "0.0.0.0", "0.0.0.0"},
      {Id_IPv4, {255, 255, 255, 255}, "255.255.255.255", "255.255.255.255"},
      {Id_IPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0:0:0:0:0:0:0:1", "::1"},
      {Id_IPv6, Bytes(16, 0), "0:0:0:0:0:0:0:0", "::"},
      {Id_IPv6,
       {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x02, 0xB3, 0xFF, 0xFE, 0x1E, 0x83, 0x29},
       "FE80:0:0:0:202:B3FF:FE1E:8329",
       "fe80::202:b3ff:fe1e:8329"},
      // The first of two equally long runs of zero groups is shortened.
      {Id_IPv6, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:DB8:0:0:1:0:0:1",
       "2001:db8::1:0:0:1"},
      {Id_IPv6, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:DB8:0:1:1:1:1:1",
       "2001:db8:0:1:1:1:1:1"},
      {Id_IPv6, {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, "1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {Id_IPv6, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1:0:0:0:0:0:0:0", "1::"},
      {Id_IPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x7F, 0, 0, 1}, "0:0:0:0:0:FFFF:7F00:1",
       "::ffff:7f00:1"},
  };
  for (const auto& c : cases) {
    const TIdIPAddress address = Address(c.version, c.bytes);
    EXPECT_EQ(address.Text(), c.libraryText);
    EXPECT_EQ(address.Rfc5952Text(), c.shown);
    // Each form reads back as the same address, the library's with the
    // library's reader and RFC 5952's with the strict one.
    EXPECT_EQ(TIdIPAddress::TryParse(address.Text(), c.version), address) << c.libraryText;
    EXPECT_EQ(TIdIPAddress::TryParseStrict(address.Rfc5952Text()), address) << c.shown;
    // The strict reader takes the library's form as well, since eight upper-case groups without a
    // shortened run are valid RFC 4291 text.
    EXPECT_EQ(TIdIPAddress::TryParseStrict(address.Text()), address) << c.libraryText;
  }
}

TEST(IPAddressValue, VersionsBytesAndEquality) {
  const TIdIPAddress ipv4 = Address(Id_IPv4, {127, 0, 0, 1});
  const TIdIPAddress mapped = Address(Id_IPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1});
  EXPECT_EQ(ipv4.Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  // The same address in another version is another address.
  EXPECT_NE(ipv4, mapped);
  EXPECT_NE(TIdIPAddress::Any(Id_IPv4), TIdIPAddress::Any(Id_IPv6));
  EXPECT_EQ(TIdIPAddress::Any(Id_IPv4), TIdIPAddress());
  EXPECT_EQ(TIdIPAddress::Any(Id_IPv6).Text(), "0:0:0:0:0:0:0:0");
  // Bytes beyond the version's are not read.
  EXPECT_EQ(Address(Id_IPv4, {127, 0, 0, 1, 9, 9}), ipv4);

  // Mapped means ten zero bytes followed by FF FF; Unmapped then gives the last four bytes as
  // IPv4. For other addresses it returns the address unchanged, so it can be called without asking
  // IsIPv4Mapped first.
  EXPECT_TRUE(mapped.IsIPv4Mapped());
  EXPECT_FALSE(ipv4.IsIPv4Mapped());
  EXPECT_EQ(mapped.Unmapped(), ipv4);
  EXPECT_EQ(ipv4.Unmapped(), ipv4);
  const TIdIPAddress nat64 = Address(Id_IPv6, {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1});
  EXPECT_FALSE(nat64.IsIPv4Mapped());
  EXPECT_EQ(nat64.Unmapped(), nat64);

  const struct {
    std::string text;
    bool loopback;
  } loopbacks[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true},        {"128.0.0.1", false},      {"::1", true},
      {"::2", false},      {"::ffff:127.0.0.2", true},   {"::ffff:10.0.0.1", false}, {"::127.0.0.1", false},
      {"1::1", false},
  };
  for (const auto& c : loopbacks) {
    const std::optional<TIdIPAddress> address = TIdIPAddress::TryParseStrict(c.text);
    // An ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->IsLoopback(), c.loopback) << c.text;
  }
}

// An unknown version is an error of the caller and not a property of the text, so even the Try
// functions raise for it instead of returning an empty optional.
TEST(IPAddressValue, AnUnknownVersionOrTooFewBytesAreRefused) {
  const auto bad = static_cast<TIdIPVersion>(7);
  EXPECT_THROW(TIdIPAddress::Any(bad), EIdIPVersionUnsupported);
  // Sixteen bytes are enough for either version, so only the version can be the cause here; the
  // two calls below are one byte short with a good version. Both mistakes raise the same
  // exception.
  EXPECT_THROW(TIdIPAddress::FromBytes(bad, Bytes(16)), EIdIPVersionUnsupported);
  EXPECT_THROW(TIdIPAddress::FromBytes(Id_IPv4, Bytes{1, 2, 3}), EIdIPVersionUnsupported);
  EXPECT_THROW(TIdIPAddress::FromBytes(Id_IPv6, Bytes(15)), EIdIPVersionUnsupported);
  // The text is a good IPv4 address, which shows that the version is refused no matter what the
  // text holds.
  EXPECT_THROW(TIdIPAddress::TryParse("1.2.3.4", bad), EIdIPVersionUnsupported);
  EXPECT_THROW(TIdIPAddress::Parse("1.2.3.4", bad), EIdIPVersionUnsupported);
  EXPECT_THROW(TIdIPAddress::TryParseStrict("1.2.3.4", bad), EIdIPVersionUnsupported);
}

}  // namespace
