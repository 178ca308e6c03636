// The prober service's rules that need no network: the target and query
// readers, the probe's limit, the option values, the allowed targets and
// the exposition texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "AllowList.h"
#include "Exposition.h"
#include "HttpTestClient.h"
#include "ProbeQuery.h"
#include "ServeCommand.h"
#include "ServeSettings.h"
#include "Rtl/RtlException.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace {

using namespace vantick::serve;
using namespace std::chrono_literals;

// Gives the refusal's reason, or an empty string when the parse took the value. A test that
// expects a particular reason therefore fails both when the text is accepted and when it is
// refused for another cause. The accepting tests stream it into their failure messages.
template <class Value>
std::string Reason(const Parsed<Value>& parsed) {
  const auto* refusal = std::get_if<Refusal>(&parsed);
  return refusal == nullptr ? std::string() : refusal->reason;
}

TEST(ProbeTargetText, AcceptedTargetsReadAndReadBack) {
  // Each row holds a text and the target it must give. The brackets of an IPv6 address are dropped
  // from the stored host, and the flag beside the host records that they were there. Leading zeros
  // in a port are taken up to five digits, so "00080" is 80, while the six digits of "000022" are
  // refused in the next test.
  const struct {
    std::string text;
    ProbeTarget target;
  } cases[] = {
      {"127.0.0.1:22", {"127.0.0.1", false, 22}},
      {"localhost:9115", {"localhost", false, 9115}},
      {"db-1.example_test.org:65535", {"db-1.example_test.org", false, 65535}},
      {"[::1]:22", {"::1", true, 22}},
      {"[fe80::1:2]:1", {"fe80::1:2", true, 1}},
      {"[::ffff:127.0.0.1]:80", {"::ffff:127.0.0.1", true, 80}},
      {"host:00080", {"host", false, 80}},
      {"0.0.0.0:7", {"0.0.0.0", false, 7}},
      {"1a.2:7", {"1a.2", false, 7}},
      // Names that only look hexadecimal.
      {"deadbeef:7", {"deadbeef", false, 7}},
      {"x1:7", {"x1", false, 7}},
      {"0xdead.example:7", {"0xdead.example", false, 7}},
      {"[1:2:3:4:5:6:7::]:7", {"1:2:3:4:5:6:7::", true, 7}},
      {"[::1.2.3.4]:7", {"::1.2.3.4", true, 7}},
      {"[1:2:3:4:5:6:10.0.0.1]:7", {"1:2:3:4:5:6:10.0.0.1", true, 7}},
      {"[::]:7", {"::", true, 7}},
  };
  for (const auto& c : cases) {
    const Parsed<ProbeTarget> parsed = ParseTarget(c.text);
    // This has to be an ASSERT, because std::get below throws when the variant holds a refusal.
    // The EXPECT lines after it let the remaining rows run.
    ASSERT_TRUE(std::holds_alternative<ProbeTarget>(parsed)) << c.text << ": " << Reason(parsed);
    EXPECT_EQ(std::get<ProbeTarget>(parsed), c.target) << c.text;
    // Formatting has to put the brackets back around an IPv6 host, since ParseTarget refuses
    // "::1:22". The targets are compared rather than the texts because the port is kept as a
    // number, so the zeros of "00080" cannot come back.
    const Parsed<ProbeTarget> again = ParseTarget(FormatTarget(c.target));
    EXPECT_EQ(std::get<ProbeTarget>(again), c.target) << c.text;
  }
}

TEST(ProbeTargetText, RefusedTargetsSayWhy) {
  const struct {
    // A std::string rather than a C string, because two rows carry a NUL inside the text. They are
    // built with an explicit length (9 and 8 bytes). Without it the string would end at the NUL,
    // and the row would test "[::1" or "ho" instead.
    std::string text;
    std::string_view reason;
  } cases[] = {
      {"", texts::TargetWithoutPort},
      {"127.0.0.1", texts::TargetWithoutPort},
      {":22", texts::BadHost},
      {"127.0.0.1:0", texts::BadPort},
      {"127.0.0.1:65536", texts::BadPort},
      {"127.0.0.1:", texts::BadPort},
      {"127.0.0.1:+22", texts::BadPort},
      {"127.0.0.1:-1", texts::BadPort},
      {"127.0.0.1:22 ", texts::BadPort},
      {"127.0.0.1:000022", texts::BadPort},
      {"127.0.0.1:0x16", texts::BadPort},
      {"::1:22", texts::BadIPv6Target},
      {"[::1]", texts::TargetWithoutPort},
      {"[::1]22", texts::TargetWithoutPort},
      {"[::1:22", texts::BadIPv6Target},
      {"[fe80::1%25lo]:22", texts::BadIPv6Target},
      {"[fe80::1%lo]:22", texts::BadIPv6Target},
      {"[127.0.0.1]:22", texts::BadIPv6Target},
      {"[]:22", texts::BadIPv6Target},
      {"2130706433:22", texts::BadIPv4Target},
      {"127.1:22", texts::BadIPv4Target},
      {"127.0.0.256:22", texts::BadIPv4Target},
      {"127.0.0.1.:22", texts::BadIPv4Target},
      {"0127.0.0.1:22", texts::BadIPv4Target},
      // Octal to the C library's older reader: 8.0.0.1.
      {"010.0.0.1:22", texts::BadIPv4Target},
      {"127.0.0.01:22", texts::BadIPv4Target},
      // The library's lenient parts and the resolver's hexadecimal forms.
      {"0x7f.0.0.1:22", texts::BadIPv4Target},
      {"x7F.0.0.1:22", texts::BadIPv4Target},
      {"0x7f000001:22", texts::BadIPv4Target},
      {"0X7F.1:22", texts::BadIPv4Target},
      {"0x:22", texts::BadIPv4Target},
      {"-0.0.0.0:22", texts::BadIPv4Target},
      {"010.0.0.0x1:22", texts::BadIPv4Target},
      {"[f:1:]:22", texts::BadIPv6Target},
      {"[1::2::3]:22", texts::BadIPv6Target},
      {"[1:2:3:4:5:6:7:8:9]:22", texts::BadIPv6Target},
      {"[1:2:3:4:5:6:7]:22", texts::BadIPv6Target},
      {"[::01.2.3.4]:22", texts::BadIPv6Target},
      {"[1.2.3.4::]:22", texts::BadIPv6Target},
      {"[12345::]:22", texts::BadIPv6Target},
      {std::string("[::1\0]:22", 9), texts::BadIPv6Target},
      {"host name:22", texts::BadHost},
      {"host/x:22", texts::BadHost},
      {"user@host:22", texts::BadHost},
      {std::string("ho\0st:22", 8), texts::BadHost},
      {"h\xC3\xA9te:22", texts::BadHost},
      {std::string(254, 'a') + ":22", texts::BadHost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(ParseTarget(c.text)), c.reason) << "'" << c.text << "'";
  }
  // The longest host that is taken.
  EXPECT_TRUE(std::holds_alternative<ProbeTarget>(ParseTarget(std::string(253, 'a') + ":22")));
}

TEST(ProbeQueryText, DecodesPercentEscapesAndPlus) {
  EXPECT_EQ(DecodeQueryComponent("127.0.0.1%3A22"), "127.0.0.1:22");
  // Hexadecimal digits are taken in either case, which is why the row mixes %5b with %5D and %3A
  // with %3a.
  EXPECT_EQ(DecodeQueryComponent("%5b%3A%3a1%5D"), "[::1]");
  EXPECT_EQ(DecodeQueryComponent("a+b"), "a b");
  // An escaped NUL decodes to a string of one byte, not to an empty one. It is left to the readers
  // of the decoded value to refuse it, as ParseTarget does for hosts.
  EXPECT_EQ(DecodeQueryComponent("%00"), std::string(1, '\0'));
  // Empty input is a valid empty value and differs from std::nullopt, which stands for a malformed
  // escape.
  EXPECT_EQ(DecodeQueryComponent(""), "");
  // An escape needs two hexadecimal digits after the percent sign. In "%%41" the first sign is
  // followed by "%4", so the whole text is refused and the first sign is not kept as a literal
  // one.
  for (const char* bad : {"%", "%4", "%G0", "x%0", "%%41"}) {
    EXPECT_EQ(DecodeQueryComponent(bad), std::nullopt) << bad;
  }
}

TEST(ProbeQueryText, ReadsTargetFamilyAndTimeout) {
  const struct {
    // Parameters may come in any order and their values may be escaped. Empty pieces such as the
    // one in "&&" are passed over, as are names the reader does not know.
    std::string query;
    ProbeTarget target;
    // Without a family parameter the target decides: an IPv6 address gives Id_IPv6, an IPv4
    // address or a name gives Id_IPv4. With a name, family=6 switches it to IPv6. With an address
    // the parameter may only confirm the family, and a contradiction is refused further down.
    TIdIPVersion family;
    // Empty when the query has no timeout. The parser fills in no default here; ProbeLimit does
    // that later. The values 1 and 60000 are the two ends of the accepted range, and 0 and 60001
    // are refused below.
    std::optional<std::chrono::milliseconds> timeout;
  } cases[] = {
      {"target=127.0.0.1:22", {"127.0.0.1", false, 22}, Id_IPv4, std::nullopt},
      {"target=127.0.0.1%3A22&timeout=300", {"127.0.0.1", false, 22}, Id_IPv4, 300ms},
      {"target=%5B::1%5D:22", {"::1", true, 22}, Id_IPv6, std::nullopt},
      {"target=[::1]:22&family=6", {"::1", true, 22}, Id_IPv6, std::nullopt},
      {"target=localhost:22&family=6", {"localhost", false, 22}, Id_IPv6, std::nullopt},
      {"target=localhost:22&family=4", {"localhost", false, 22}, Id_IPv4, std::nullopt},
      // Prometheus's relabelling may add parameters of its own.
      {"module=tcp_connect&target=h:1&&debug=true", {"h", false, 1}, Id_IPv4, std::nullopt},
      {"timeout=1&target=h:1", {"h", false, 1}, Id_IPv4, 1ms},
      {"timeout=60000&target=h:1", {"h", false, 1}, Id_IPv4, 60000ms},
  };
  for (const auto& c : cases) {
    const Parsed<ProbeQuery> parsed = ParseProbeQuery(c.query);
    ASSERT_TRUE(std::holds_alternative<ProbeQuery>(parsed)) << c.query << ": " << Reason(parsed);
    const ProbeQuery& query = std::get<ProbeQuery>(parsed);
    EXPECT_EQ(query.target, c.target) << c.query;
    EXPECT_EQ(query.family, c.family) << c.query;
    EXPECT_EQ(query.timeout, c.timeout) << c.query;
  }
}

TEST(ProbeQueryText, ReadsThePhases) {
  const struct {
    std::string query;
    bool tls;
    // Giving expect turns this phase on by itself, so "expect=SSH-2.0" without first_byte still
    // reads as true. An explicit first_byte=0 together with expect is a contradiction and is
    // refused in the next test.
    bool firstByte;
    // Holds the decoded text: "220+ESMTP%0D" becomes "220 ESMTP" followed by a carriage return, so
    // control characters can be part of what is expected.
    std::optional<std::string> expect;
    std::optional<std::string> sni;
  } cases[] = {
      {"target=h:1", false, false, std::nullopt, std::nullopt},
      {"target=h:1&tls=0&first_byte=0", false, false, std::nullopt, std::nullopt},
      {"target=h:1&first_byte=1", false, true, std::nullopt, std::nullopt},
      {"target=h:1&expect=SSH-2.0", false, true, "SSH-2.0", std::nullopt},
      {"target=h:1&first_byte=1&expect=220+ESMTP%0D", false, true, "220 ESMTP\r", std::nullopt},
  };
  for (const auto& c : cases) {
    const Parsed<ProbeQuery> parsed = ParseProbeQuery(c.query);
    ASSERT_TRUE(std::holds_alternative<ProbeQuery>(parsed)) << c.query << ": " << Reason(parsed);
    const ProbeQuery& query = std::get<ProbeQuery>(parsed);
    EXPECT_EQ(query.phases.tls, c.tls) << c.query;
    EXPECT_EQ(query.phases.firstByte, c.firstByte) << c.query;
    EXPECT_EQ(query.phases.expect, c.expect) << c.query;
    EXPECT_EQ(query.sni, c.sni) << c.query;
  }
  // The TLS rows are kept apart from the table. They show that sni is optional once tls=1 is
  // given, and that TLS and first_byte can be asked for together.
  for (const std::string query : {"target=h:1&tls=1", "target=h:1&tls=1&sni=a.test&first_byte=1"}) {
    const Parsed<ProbeQuery> parsed = ParseProbeQuery(query);
    ASSERT_TRUE(std::holds_alternative<ProbeQuery>(parsed)) << query << ": " << Reason(parsed);
    EXPECT_TRUE(std::get<ProbeQuery>(parsed).phases.tls) << query;
    // The expected value is worked out from the query itself: the first query has no "sni=" and
    // must leave the field empty, the second must give "a.test". The optional is spelled out
    // because the two branches of the conditional need a common type.
    EXPECT_EQ(std::get<ProbeQuery>(parsed).sni, query.find("sni=") != std::string::npos
                                                    ? std::optional<std::string>("a.test")
                                                    : std::nullopt);
  }
}

TEST(ProbeQueryText, RefusedQueriesSayWhy) {
  const struct {
    // A bare "target" counts as a target with an empty value, so it is refused for its lacking
    // port and not as missing. "targets" is merely an unknown name, which leaves the target
    // missing. A repeated parameter is refused even when both values agree, as in "tls=1&tls=1".
    std::string query;
    // An owned string, because the rows for repeated parameters append the parameter's name to the
    // shared text.
    std::string reason;
  } cases[] = {
      {"", std::string(texts::MissingTarget)},
      {"targets=h:1", std::string(texts::MissingTarget)},
      {"target", std::string(texts::TargetWithoutPort)},
      {"target=h:1&target=h:2", std::string(texts::RepeatedParameter) + "target"},
      {"target=h:1&timeout=1&timeout=2", std::string(texts::RepeatedParameter) + "timeout"},
      {"target=h%3", std::string(texts::BadPercentEscape)},
      {"target=h:0", std::string(texts::BadPort)},
      {"target=h:1&family=5", std::string(texts::BadFamily)},
      {"target=h:1&family=", std::string(texts::BadFamily)},
      {"target=h:1&family=ipv4", std::string(texts::BadFamily)},
      {"target=[::1]:1&family=4", std::string(texts::FamilyAgainstAddress)},
      {"target=127.0.0.1:1&family=6", std::string(texts::FamilyAgainstAddress)},
      {"target=h:1&timeout=0", std::string(texts::BadTimeout)},
      {"target=h:1&timeout=60001", std::string(texts::BadTimeout)},
      {"target=h:1&timeout=-5", std::string(texts::BadTimeout)},
      {"target=h:1&timeout=1.5", std::string(texts::BadTimeout)},
      {"target=h:1&timeout=", std::string(texts::BadTimeout)},
      {"target=h:1&timeout=99999999999999999999", std::string(texts::BadTimeout)},
      {"target=h:1&tls=yes", std::string(texts::BadTlsFlag)},
      {"target=h:1&tls=", std::string(texts::BadTlsFlag)},
      {"target=h:1&first_byte=2", std::string(texts::BadFirstByteFlag)},
      {"target=h:1&sni=a.test", std::string(texts::SniWithoutTls)},
      {"target=h:1&tls=0&sni=a.test", std::string(texts::SniWithoutTls)},
      {"target=h:1&expect=", std::string(texts::EmptyExpect)},
      {"target=h:1&first_byte=0&expect=SSH", std::string(texts::ExpectWithoutFirstByte)},
      {"target=h:1&tls=1&tls=1", std::string(texts::RepeatedParameter) + "tls"},
      {"target=h:1&expect=a&expect=b", std::string(texts::RepeatedParameter) + "expect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(ParseProbeQuery(c.query)), c.reason) << "'" << c.query << "'";
  }
}

TEST(ProbeLimitRule, TimeoutParameterCappedByTheScrapeTimeoutLessItsMargin) {
  const struct {
    std::optional<std::chrono::milliseconds> asked;
    // Empty means the request had no such header, which leaves the probe with the asked or default
    // limit. A header that is present but blank is a different case and is refused below.
    std::optional<std::string_view> header;
    // The default is 2000 ms, and the header caps it at its own value less a margin of 500 ms. "2"
    // gives 2000 - 500 = 1500, and "4.25" gives 3750, which is below the 5000 asked for. For "0.6"
    // half the value is less than 500, so the margin is 300 and 300 remain. The result does not
    // sink below 1 ms, as "0.0001" shows, and a huge header leaves the default as it is.
    std::chrono::milliseconds limit;
  } cases[] = {
      {std::nullopt, std::nullopt, 2000ms},
      {300ms, std::nullopt, 300ms},
      {60000ms, std::nullopt, 60000ms},
      {std::nullopt, "10", 2000ms},
      {std::nullopt, "2.5", 2000ms},
      {std::nullopt, "2", 1500ms},
      {5000ms, "4.25", 3750ms},
      // The margin is at most half of a short scrape limit.
      {std::nullopt, "0.6", 300ms},
      {std::nullopt, "0.001", 1ms},
      {std::nullopt, "0.0001", 1ms},
      {std::nullopt, "100000000000", 2000ms},
  };
  for (const auto& c : cases) {
    const Parsed<std::chrono::milliseconds> limit = ProbeLimit(c.asked, c.header);
    ASSERT_TRUE(std::holds_alternative<std::chrono::milliseconds>(limit)) << c.header.value_or("none");
    EXPECT_EQ(std::get<std::chrono::milliseconds>(limit), c.limit)
        << "asked " << (c.asked ? c.asked->count() : -1) << ", header " << c.header.value_or("none");
  }
  // The header must be a plain positive decimal number. "nan", "inf", "1e3" and " 1" are listed
  // because the C library's number readers would take them.
  for (const std::string_view header : {"", "0", "-1", "ten", "1s", " 1", "nan", "inf", "1e3"}) {
    EXPECT_EQ(Reason(ProbeLimit(std::nullopt, header)), texts::BadScrapeTimeout) << "'" << header << "'";
  }
}

TEST(ServeOptionValues, ListenAddressForms) {
  const struct {
    // A lone number is a port on the default address, and a lone address keeps the default port
    // 9115. Port 0 is taken here, although a probe target with port 0 is refused.
    std::string text;
    std::string address;
    std::uint16_t port;
    bool loopback;
  } cases[] = {
      {"", "127.0.0.1", 9115, true},
      {"8080", "127.0.0.1", 8080, true},
      {"0", "127.0.0.1", 0, true},
      {"127.0.0.2", "127.0.0.2", 9115, true},
      {"127.0.0.1:9200", "127.0.0.1", 9200, true},
      {"0.0.0.0:9115", "0.0.0.0", 9115, false},
      {"192.0.2.7:1", "192.0.2.7", 1, false},
      {"[::1]", "::1", 9115, true},
      {"[::1]:9116", "::1", 9116, true},
      {"[::]:9116", "::", 9116, false},
      {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", 1, true},
      {"[2001:db8::1]:80", "2001:db8::1", 80, false},
  };
  for (const auto& c : cases) {
    const Parsed<ListenAddress> parsed = ParseListenAddress(c.text);
    ASSERT_TRUE(std::holds_alternative<ListenAddress>(parsed)) << c.text << ": " << Reason(parsed);
    const ListenAddress& listen = std::get<ListenAddress>(parsed);
    EXPECT_EQ(listen.address, c.address) << c.text;
    EXPECT_EQ(listen.port, c.port) << c.text;
    EXPECT_EQ(listen.IsLoopback(), c.loopback) << c.text;
  }
  // Names are refused, even "localhost", so the address must be numeric. An IPv6 address needs its
  // brackets, and a colon after the address must be followed by a port. The refusal quotes the
  // text as it was given.
  for (const std::string bad : {"65536", "127.0.0.1:", "127.0.0.1:x", "localhost:9115", "::1", "[::1", "[::1]x",
                                "[::1]:", "1.2.3:80", ":9115", "-1", "127.0.0.1:99999", "[fe80::1%lo]:1"}) {
    EXPECT_EQ(Reason(ParseListenAddress(bad)), FormatText(texts::BadListenAddress, {bad})) << bad;
  }
  // The brackets, which are not part of the stored address, come back in the description, so that
  // the port can be told from the address.
  EXPECT_EQ(std::get<ListenAddress>(ParseListenAddress("[::1]:9116")).Describe(), "[::1]:9116");
}

TEST(ServeOptionValues, MaxInFlightAndAllowLists) {
  // Both ends of the range 1 to 4096 are taken; the loop below tries the neighbours 0 and 4097.
  EXPECT_EQ(std::get<int>(ParseMaxInFlight("1")), 1);
  EXPECT_EQ(std::get<int>(ParseMaxInFlight("4096")), 4096);
  for (const std::string bad : {"0", "4097", "", "-1", "12a", "99999"}) {
    EXPECT_EQ(Reason(ParseMaxInFlight(bad)), FormatText(texts::BadMaxInFlight, {bad})) << bad;
  }
  EXPECT_EQ(std::get<int>(ParseMaxConnections("1")), 1);
  // Connections have a wider range than probes in flight, 1 to 65536.
  EXPECT_EQ(std::get<int>(ParseMaxConnections("65536")), 65536);
  for (const std::string bad : {"0", "65537", "", "-1", "5x", "100000"}) {
    EXPECT_EQ(Reason(ParseMaxConnections(bad)), FormatText(texts::BadMaxConnections, {bad})) << bad;
  }
  // Empty pieces between or after commas are dropped without a refusal, so a trailing comma does
  // no harm.
  EXPECT_EQ(SplitAllowList("10.0.0.0/8,,localhost,"), (std::vector<std::string>{"10.0.0.0/8", "localhost"}));
  // A text made of commas alone yields no entries. ParseServeCommand has to catch this case,
  // because an AllowList without entries allows everything.
  EXPECT_TRUE(SplitAllowList(",").empty());
}

TEST(ServeOptionValues, ANonLoopbackAddressNeedsAllow) {
  ServeSettings settings;
  // The result is an optional refusal, so a false value means the settings pass. The default
  // settings listen on loopback and need no allow list.
  EXPECT_FALSE(CheckServeSettings(settings));
  settings.listen.address = "0.0.0.0";
  const std::optional<Refusal> refusal = CheckServeSettings(settings);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason, FormatText(texts::NonLoopbackWithoutAllow, {"0.0.0.0"}));
  // One entry is enough to permit the same address that was refused a moment ago.
  settings.allow = {"10.0.0.0/8"};
  EXPECT_FALSE(CheckServeSettings(settings));
}

TEST(ServeCommandLine, ReadsTheServeArguments) {
  using vantick::cli::CommandLine;
  EXPECT_TRUE(IsServeCommand(CommandLine({"--serve"})));
  // The option chooses the serve command only as the first argument; after a target it does not.
  EXPECT_FALSE(IsServeCommand(CommandLine({"127.0.0.1", "--serve"})));
  EXPECT_FALSE(IsServeCommand(CommandLine({})));

  const Parsed<ServeSettings> plain = ParseServeCommand(CommandLine({"--serve"}));
  ASSERT_TRUE(std::holds_alternative<ServeSettings>(plain));
  EXPECT_EQ(std::get<ServeSettings>(plain).listen.Describe(), "127.0.0.1:9115");
  EXPECT_EQ(std::get<ServeSettings>(plain).maxInFlight, 64);
  EXPECT_EQ(std::get<ServeSettings>(plain).maxConnections, 512);
  EXPECT_EQ(std::get<ServeSettings>(plain).requestLog, RequestLog::Off);

  // The word after --serve is the listen address. The --allow option may be repeated, and each use
  // adds its comma-separated entries to those before it, in order, even with other options in
  // between.
  const Parsed<ServeSettings> full = ParseServeCommand(CommandLine(
      {"--serve", "0.0.0.0:80", "--allow", "10.0.0.0/8,h", "--max-in-flight", "3", "-v", "--allow", "::1"}));
  ASSERT_TRUE(std::holds_alternative<ServeSettings>(full)) << Reason(full);
  const ServeSettings& settings = std::get<ServeSettings>(full);
  EXPECT_EQ(settings.listen.Describe(), "0.0.0.0:80");
  EXPECT_EQ(settings.allow, (std::vector<std::string>{"10.0.0.0/8", "h", "::1"}));
  EXPECT_EQ(settings.maxInFlight, 3);
  EXPECT_EQ(settings.requestLog, RequestLog::EachRequest);

  // The listen address is optional: a following word that is an option is not taken for one, so
  // the default port stays.
  EXPECT_EQ(std::get<ServeSettings>(ParseServeCommand(CommandLine({"--serve", "-v"}))).listen.port, 9115);
  EXPECT_EQ(Reason(ParseServeCommand(CommandLine({"--serve", "--allow"}))), "--allow: needs a value");
  EXPECT_EQ(std::get<ServeSettings>(ParseServeCommand(CommandLine({"--serve", "--max-connections", "7"}))).maxConnections,
            7);
  // An --allow value without entries is refused even though an earlier --allow supplied one. Each
  // value is judged by itself, not by the list gathered so far.
  for (const std::string empty : {",", ",,"}) {
    EXPECT_EQ(Reason(ParseServeCommand(CommandLine({"--serve", "--allow", "10.0.0.1", "--allow", empty}))),
              FormatText(texts::EmptyAllowList, {empty}))
        << empty;
  }
  // The "1" is taken as the listen address, here a port alone, so "2" is the first argument left
  // without a meaning.
  EXPECT_EQ(Reason(ParseServeCommand(CommandLine({"--serve", "1", "2"}))), "--serve: unknown argument '2'");
  const Parsed<ServeSettings> trust =
      ParseServeCommand(CommandLine({"--serve", "--ca", "ca.pem", "--tls-insecure"}));
  ASSERT_TRUE(std::holds_alternative<ServeSettings>(trust)) << Reason(trust);
  EXPECT_EQ(std::get<ServeSettings>(trust).caFile, "ca.pem");
  EXPECT_TRUE(std::get<ServeSettings>(trust).tlsInsecure);
  EXPECT_FALSE(std::get<ServeSettings>(plain).tlsInsecure);
  EXPECT_EQ(std::get<ServeSettings>(plain).caFile, "");
  EXPECT_EQ(Reason(ParseServeCommand(CommandLine({"--serve", "--ca"}))), "--ca: needs a value");
  // For --ca an empty value is treated like a missing one. An empty caFile is what the settings
  // hold when the option was not given, so the two could not be told apart.
  EXPECT_EQ(Reason(ParseServeCommand(CommandLine({"--serve", "--ca", ""}))), "--ca: needs a value");
  // The refusal of ParseMaxInFlight comes through unchanged, with no option name put in front of
  // it.
  EXPECT_EQ(Reason(ParseServeCommand(CommandLine({"--serve", "--max-in-flight", "0"}))),
            FormatText(texts::BadMaxInFlight, {"0"}));
}

// A resolver with fixed answers; anything else does not resolve.
std::vector<std::string> FixedAnswers(const std::string& name, std::string& failure) {
  // Names may resolve to addresses of both families, and each answer becomes an entry of its own
  // in the list.
  if (name == "localhost") return {"127.0.0.1", "::1"};
  if (name == "db.test") return {"192.0.2.10", "2001:db8::10"};
  // A failure is reported through the reference together with an empty result. FromEntries puts
  // this text into its refusal, which RefusedEntries checks.
  failure = "Name or service not known";
  return {};
}

TEST(AllowedTargets, RangesAndNamesAgainstAddresses) {
  const Parsed<AllowList> parsed = AllowList::FromEntries(
      {"10.0.0.0/8", "192.168.1.7", "[2001:db8:1::]/48", "fe80::/10", "db.test", "::ffff:172.16.0.0/108", "0.0.0.0/0"},
      FixedAnswers);
  ASSERT_TRUE(std::holds_alternative<AllowList>(parsed)) << Reason(parsed);
  AllowList everything = std::get<AllowList>(parsed);
  EXPECT_TRUE(everything.Allows("203.0.113.9"));

  const Parsed<AllowList> narrow = AllowList::FromEntries(
      {"10.0.0.0/8", "192.168.1.7", "[2001:db8:1::]/48", "fe80::/10", "db.test", "::ffff:172.16.0.0/108"},
      FixedAnswers);
  const AllowList& list = std::get<AllowList>(narrow);
  const struct {
    std::string address;
    bool allowed;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"2001:db8:1:ffff::1", true},
      {"2001:db8:2::1", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"192.0.2.10", true},
      {"2001:db8::10", true},
      {"192.0.2.11", false},
      // A mapped address is the IPv4 address it reaches.
      {"::ffff:10.1.2.3", true},
      {"::ffff:11.1.2.3", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Allows(c.address), c.allowed) << c.address;
  EXPECT_EQ(list.Describe(),
            "10.0.0.0/8, 192.168.1.7/32, 2001:db8:1::/48, fe80::/10, 192.0.2.10/32, 2001:db8::10/128, 172.16.0.0/12");
  // A list without entries places no restriction at all. This is why an --allow value that comes
  // out empty is refused instead of being used.
  EXPECT_TRUE(AllowList().AllowsEverything());
  EXPECT_TRUE(AllowList().Allows("203.0.113.9"));
}

TEST(AllowedTargets, RefusedEntries) {
  // A prefix length must fit the family and may not follow a name, as "host/8" shows. A mapped
  // address needs at least 96, because a shorter prefix such as 95 would leave no valid IPv4
  // length. "1.2.3" looks like an incomplete address and is refused rather than looked up as a
  // name.
  for (const std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8", "host/8",
                                "::ffff:10.0.0.0/95", "a b", "1.2.3", "[::1", "", "fe80::1%lo"}) {
    EXPECT_EQ(Reason(AllowList::FromEntries({bad}, FixedAnswers)), FormatText(texts::BadAllowEntry, {bad})) << bad;
  }
  // A well-formed name that does not resolve has its own refusal, carrying both the name and the
  // resolver's message.
  EXPECT_EQ(Reason(AllowList::FromEntries({"nowhere.test"}, FixedAnswers)),
            FormatText(texts::UnresolvedAllowName, {"nowhere.test", "Name or service not known"}));
}

TEST(AllowedTargets, AddressTextsReadBackCanonically) {
  // Letters become lower case and a run of zero groups is shortened to "::". With two runs of
  // equal length the first is taken, giving 2001:db8::1:0:0:1. A single zero group stays written
  // out, as in 1:0:1:0:1:0:1:0. A mapped address reads as plain IPv4.
  const struct {
    std::string text;
    std::string canonical;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},     {"0:0:0:0:0:0:0:1", "::1"}, {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},                   {"1::", "1::"},             {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"::ffff:10.0.0.1", "10.0.0.1"}, {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    const std::optional<TIdIPAddress> address = ReadAllowedAddress(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->Rfc5952Text(), c.canonical) << c.text;
  }
}

TEST(ExpositionText, ProbeMetricsForEachOutcome) {
  for (const ProbeOutcome outcome : kProbeOutcomes) {
    ProbeReport report;
    report.outcome = outcome;
    report.family = Id_IPv6;
    report.lookup = 1500us;
    report.connect = 250us;
    report.total = 2ms;
    // Differs from zero only for the error outcome, so the check below shows that the code is
    // copied from the report in both cases.
    report.socketErrorCode = outcome == ProbeOutcome::Error ? 10061 : 0;
    const std::string text = ProbeExposition(report);
    const auto samples = vantick::testing::ParseExposition(text);
    // Six metrics with one sample each, plus one probe_outcome sample for each of the four
    // outcomes. The report's synRetransmits is left unset, so that metric adds nothing.
    EXPECT_EQ(samples.size(), 10u) << text;
    EXPECT_EQ(samples.at("probe_success"), outcome == ProbeOutcome::Reply ? 1 : 0);
    // Durations are written in seconds: 2 ms is 0.002, 1500 us is 0.0015 and 250 us is 0.00025.
    // The comparison allows for the rounding of the conversion.
    EXPECT_DOUBLE_EQ(samples.at("probe_duration_seconds"), 0.002);
    EXPECT_DOUBLE_EQ(samples.at("probe_dns_lookup_time_seconds"), 0.0015);
    EXPECT_DOUBLE_EQ(samples.at("probe_tcp_connect_duration_seconds"), 0.00025);
    EXPECT_EQ(samples.at("probe_ip_protocol"), 6);
    EXPECT_EQ(samples.at("probe_socket_error_code"), report.socketErrorCode);
    for (const ProbeOutcome other : kProbeOutcomes) {
      // The parsed samples are keyed by name and labels exactly as written. Each report carries
      // all the outcomes, with 1 for its own and 0 for the others.
      const std::string name = "probe_outcome{outcome=\"" + std::string(OutcomeName(other)) + "\"}";
      EXPECT_EQ(samples.at(name), other == outcome ? 1 : 0) << name;
    }
    // Every family has its help and type lines before its samples.
    for (const char* family : {"probe_success", "probe_duration_seconds", "probe_dns_lookup_time_seconds",
                               "probe_ip_protocol", "probe_tcp_connect_duration_seconds", "probe_socket_error_code",
                               "probe_outcome"}) {
      const std::size_t help = text.find(std::string("# HELP ") + family + " ");
      const std::size_t type = text.find(std::string("# TYPE ") + family + " gauge\n");
      // The leading line break finds the name at the start of a line. Without it the search would
      // stop at the name inside the HELP line.
      const std::size_t sample = text.find(std::string("\n") + family);
      EXPECT_NE(help, std::string::npos) << family;
      EXPECT_LT(help, type) << family;
      EXPECT_LT(type, sample) << family;
    }
  }
}

TEST(ExpositionText, SynRetransmitsAreThereOnlyWhereTheSystemTold) {
  struct Case {
    // Empty means the system gave no figure, and the metric is then left out. Zero is a real
    // answer and must be written, which the case with 0 and eleven samples shows.
    std::optional<std::uint32_t> told;
    std::size_t samples;
  };
  for (const Case& c : {Case{std::nullopt, 10u}, Case{0u, 11u}, Case{2u, 11u}}) {
    ProbeReport report;
    report.outcome = ProbeOutcome::Reply;
    report.synRetransmits = c.told;
    const std::string text = ProbeExposition(report);
    const auto samples = vantick::testing::ParseExposition(text);
    EXPECT_EQ(samples.size(), c.samples) << text;
    // An ASSERT, because the lookup further down throws when the sample is absent.
    ASSERT_EQ(samples.contains("probe_tcp_syn_retransmits"), c.told.has_value()) << text;
    if (!c.told) continue;
    EXPECT_EQ(samples.at("probe_tcp_syn_retransmits"), *c.told);
    EXPECT_NE(text.find("# TYPE probe_tcp_syn_retransmits gauge\n"), std::string::npos) << text;
  }
}

TEST(ExpositionText, ServerMetricsCountAndLeaveOutWhatThePlatformLacks) {
  ServerCounters counters;
  counters.CountProbe(ProbeOutcome::Reply);
  counters.CountProbe(ProbeOutcome::Reply);
  counters.CountProbe(ProbeOutcome::Timeout);
  counters.CountRejection(Rejection::Busy);
  // Only two of the figures are set. The ones left unset must disappear from the text, not show up
  // as 0, which the last two checks cover.
  ProcessFigures process;
  process.cpuSeconds = 1.25;
  process.residentBytes = 4096;
  // The number of probes in flight is handed in by the caller, here 3, and is not derived from the
  // counters.
  const auto samples = vantick::testing::ParseExposition(ServerExposition(counters, 3, process));
  EXPECT_EQ(samples.at("vantick_probes_total{outcome=\"reply\"}"), 2);
  // An outcome that has not been counted yet is still written, with 0, so its series exists from
  // the start.
  EXPECT_EQ(samples.at("vantick_probes_total{outcome=\"no_response\"}"), 0);
  EXPECT_EQ(samples.at("vantick_probes_total{outcome=\"timeout\"}"), 1);
  EXPECT_EQ(samples.at("vantick_probes_total{outcome=\"error\"}"), 0);
  EXPECT_EQ(samples.at("vantick_probes_in_flight"), 3);
  EXPECT_EQ(samples.at("vantick_requests_rejected_total{reason=\"busy\"}"), 1);
  // The same holds for rejections: only Busy was counted, yet each reason has its sample.
  for (const Rejection rejection : kRejections) {
    EXPECT_EQ(samples.count("vantick_requests_rejected_total{reason=\"" + std::string(RejectionName(rejection)) + "\"}"),
              1u);
  }
  EXPECT_EQ(samples.at("vantick_build_info{version=\"1.0\"}"), 1);
  EXPECT_EQ(samples.at("process_cpu_seconds_total"), 1.25);
  EXPECT_EQ(samples.at("process_resident_memory_bytes"), 4096);
  EXPECT_EQ(samples.count("process_open_fds"), 0u);
  EXPECT_EQ(samples.count("process_start_time_seconds"), 0u);
}

TEST(ExpositionText, NumbersAsTheFormatWritesThem) {
  EXPECT_EQ(MetricValue(0), "0");
  EXPECT_EQ(MetricValue(1), "1");
  EXPECT_EQ(MetricValue(0.25), "0.25");
  EXPECT_EQ(MetricValue(10061), "10061");
  // Infinity and not-a-number need the spelling of the exposition format; C++ streams and printf
  // would write "inf" and "nan".
  EXPECT_EQ(MetricValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(MetricValue(std::nan("")), "NaN");
  // The text must carry enough digits to read back as the very same double. Six fixed decimals, as
  // std::to_string writes them, would give 0.000123 and fail here.
  EXPECT_EQ(std::stod(MetricValue(0.000123456789)), 0.000123456789);
}

}  // namespace
