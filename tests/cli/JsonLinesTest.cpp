// The JSON lines, read back with a JSON parser: the fields of each outcome,
// the summary, and host texts that a hand-written escaper would get wrong.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "JsonLines.h"

namespace {

using namespace std::chrono_literals;
// Parsed keeping the order of the keys, which the lines fix.
using json = nlohmann::ordered_json;
using vantick::cli::ProbeJsonLine;
using vantick::cli::ProbeOutcome;
using vantick::cli::ProbeRecord;
using vantick::cli::ProbeResult;
using vantick::cli::ProbeStatistics;
using vantick::cli::SummaryJsonLine;
using WallTime = std::chrono::system_clock::time_point;

// The cast is needed because the system clock's tick differs between platforms and may be coarser
// than a microsecond, in which case the sum would not convert by itself.
const WallTime kSomeTime = WallTime(std::chrono::seconds(1'700'000'000)) +
                           std::chrono::duration_cast<WallTime::duration>(123456us);

// Checks that the text is a single line of valid JSON and parses it. The last argument turns
// exceptions off: a bad line is recorded as a failure and comes back as a discarded value, which
// is not an object.
json Parsed(const std::string& line) {
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;
  EXPECT_TRUE(json::accept(line)) << line;
  return json::parse(line, nullptr, false);
}

// The keys in the order in which the line has them. This depends on ordered_json; the plain json
// type would sort them and hide a changed order.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(JsonLines, AReplyHasItsTimesAndAddress) {
  ProbeResult result;
  result.outcome = ProbeOutcome::Reply;
  result.connectTime = 183'456ns;
  result.lookupTime = 2'345'678ns;
  result.address = "::1";
  // The family goes in as the library's constant but must appear in the line as the plain number
  // 6.
  result.family = Id_IPv6;
  // The record is made of the sequence number, the start time and the result, in that order; the 7
  // comes back as "seq".
  const json line = Parsed(ProbeJsonLine({7, kSomeTime, result}, "localhost", 22));
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"type", "seq", "time", "host", "port", "address", "family",
                                                  "outcome", "connect_ms", "lookup_ms"}));
  EXPECT_EQ(line["type"], "probe");
  EXPECT_EQ(line["seq"], 7);
  EXPECT_EQ(line["time"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(line["host"], "localhost");
  EXPECT_EQ(line["port"], 22);
  EXPECT_EQ(line["address"], "::1");
  EXPECT_EQ(line["family"], 6);
  EXPECT_EQ(line["outcome"], "reply");
  // Times are milliseconds rounded to three decimals: 183,456 ns becomes 0.183, and 2,345,678 ns
  // becomes 2.346, which cutting off the digits would make 2.345.
  EXPECT_DOUBLE_EQ(line["connect_ms"].get<double>(), 0.183);
  EXPECT_DOUBLE_EQ(line["lookup_ms"].get<double>(), 2.346);
}

TEST(JsonLines, EachOutcomeHasItsOwnFields) {
  struct Case {
    ProbeOutcome outcome;
    std::optional<int> code;
    std::string message;
    std::vector<std::string> keys;
    std::string outcomeName;
  };
  const std::vector<std::string> common = {"type", "seq", "time", "host", "port", "address", "family", "outcome"};
  // Appends an outcome's own keys to the common ones. The order matters, because the key lists are
  // compared as sequences.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> keys = common;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  const std::vector<Case> cases = {
      {ProbeOutcome::NoResponse, std::nullopt, "", with({}), "no_response"},
      {ProbeOutcome::Timeout, std::nullopt, "Connect timed out.", with({"message"}), "timeout"},
      {ProbeOutcome::Error, 10061, "Socket Error # 10061\r\nConnection refused.", with({"error_code", "message"}),
       "error"},
      {ProbeOutcome::Error, std::nullopt, "Already connected.", with({"error_code", "message"}), "error"},
  };
  for (const Case& c : cases) {
    ProbeResult result;
    result.outcome = c.outcome;
    result.connectTime = 5ms;  // no reply: not shown
    result.address = "127.0.0.1";
    result.errorCode = c.code;
    result.message = c.message;
    const json line = Parsed(ProbeJsonLine({1, kSomeTime, result}, "127.0.0.1", 80));
    EXPECT_EQ(Keys(line), c.keys) << c.outcomeName;
    EXPECT_EQ(line["outcome"], c.outcomeName);
    EXPECT_EQ(line["family"], 4);
    // The presence check must come first: reading a missing key through a const json object is
    // undefined. An error without a code still has the key, with null as its value, so that every
    // error line has the same fields.
    if (line.contains("error_code")) {
      EXPECT_EQ(line["error_code"], c.code ? json(*c.code) : json(nullptr));
    }
  }
  ProbeResult refused;
  refused.outcome = ProbeOutcome::Error;
  refused.errorCode = 10061;
  refused.message = "Socket Error # 10061\r\nConnection refused.";
  // The two lines of a socket error are one message with a line feed.
  EXPECT_EQ(Parsed(ProbeJsonLine({1, kSomeTime, refused}, "h", 1))["message"],
            "Socket Error # 10061\nConnection refused.");
  // No address when the probe did not get that far (port 0, a failed lookup).
  EXPECT_FALSE(Parsed(ProbeJsonLine({1, kSomeTime, refused}, "h", 1)).contains("address"));
}

TEST(JsonLines, AnyHostTextGivesValidJson) {
  std::string everyByte;
  // Starts at 1 because the zero byte has a case of its own above all others that need an explicit
  // length.
  for (int c = 1; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
  // Says which check applies to a host text: an exact round trip, or the presence of a replacement
  // character.
  enum class Bytes { Utf8, NotUtf8 };
  const std::vector<std::pair<std::string, Bytes>> hosts = {
      {"quote\"d", Bytes::Utf8},
      {"back\\slash", Bytes::Utf8},
      {"tab\tnew\nline\rcarriage", Bytes::Utf8},
      {std::string("nul\0inside", 10), Bytes::Utf8},
      {"\x01\x02\x1f\x7f", Bytes::Utf8},
      {"</script>", Bytes::Utf8},
      {"caf\xc3\xa9 h\xc3\xb4te", Bytes::Utf8},
      {"\x80\xff latin-1 \xe9", Bytes::NotUtf8},
      {"cut \xe2\x82", Bytes::NotUtf8},
      {everyByte, Bytes::NotUtf8},
  };
  for (const auto& [host, bytes] : hosts) {
    ProbeResult result;
    result.outcome = ProbeOutcome::Error;
    result.errorCode = 11001;
    result.message = "Socket Error # 11001\r\nHost not found.";
    const json probe = Parsed(ProbeJsonLine({1, kSomeTime, result}, host, 1));
    // Must stop the test here, since a line that did not parse has no "host" to read further down.
    ASSERT_TRUE(probe.is_object()) << host;
    ProbeStatistics statistics;
    statistics.Add(ProbeOutcome::Error, 0ns);
    const json summary = Parsed(SummaryJsonLine(statistics, host, 1, 1s));
    ASSERT_TRUE(summary.is_object()) << host;
    // Both kinds of line must treat the host alike, so that a reader can match a summary to its
    // probes by this field.
    EXPECT_EQ(probe["host"], summary["host"]);
    const std::string shown = probe["host"];
    if (bytes == Bytes::Utf8) {
      // Valid UTF-8 comes back byte for byte, control characters included.
      EXPECT_EQ(shown, host);
    } else {
      // Each byte that is not UTF-8 becomes U+FFFD; the rest stays.
      EXPECT_NE(shown.find("\xef\xbf\xbd"), std::string::npos) << host;
    }
  }
  // One stray byte becomes exactly one replacement character, and the "!" after it survives.
  ProbeResult result;
  EXPECT_EQ(Parsed(ProbeJsonLine({1, kSomeTime, result}, "caf\xe9!", 1))["host"], "caf\xef\xbf\xbd!");
}

TEST(JsonLines, TheSummaryHasTheFiguresOfTheText) {
  ProbeStatistics statistics;
  for (const auto time : {100us, 100us, 100us, 400us}) statistics.Add(ProbeOutcome::Reply, time);
  // The timeout counts as a probe and as a failure, but its time of 0 must stay out of the connect
  // figures; otherwise the minimum would be 0 instead of 0.1.
  statistics.Add(ProbeOutcome::Timeout, 0ns);
  const json summary = Parsed(SummaryJsonLine(statistics, "127.0.0.1", 22, 4010ms));
  EXPECT_EQ(Keys(summary),
            (std::vector<std::string>{"type", "host", "port", "probes", "replies", "no_response", "timeouts", "errors",
                                      "failed", "failed_percent", "time_s", "connect_ms"}));
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["probes"], 5);
  EXPECT_EQ(summary["replies"], 4);
  EXPECT_EQ(summary["no_response"], 0);
  EXPECT_EQ(summary["timeouts"], 1);
  EXPECT_EQ(summary["errors"], 0);
  EXPECT_EQ(summary["failed"], 1);
  // One failure in five probes is 20 percent.
  EXPECT_DOUBLE_EQ(summary["failed_percent"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(summary["time_s"].get<double>(), 4.01);
  const json& connect = summary["connect_ms"];
  EXPECT_EQ(Keys(connect), (std::vector<std::string>{"min", "avg", "max", "mdev", "p50", "p90", "p99"}));
  EXPECT_DOUBLE_EQ(connect["min"].get<double>(), 0.1);
  // (3 * 100 + 400) / 4 = 175 microseconds, over the four replies only.
  EXPECT_DOUBLE_EQ(connect["avg"].get<double>(), 0.175);
  EXPECT_DOUBLE_EQ(connect["max"].get<double>(), 0.4);
  // The root of the mean squared distance from the average: three times 75 squared plus 225
  // squared, divided by 4, is 16,875, whose root is 129.9 microseconds, rounded to 0.13 ms.
  EXPECT_DOUBLE_EQ(connect["mdev"].get<double>(), 0.13);
  // Allows a small distance, unlike the checks around it, because the percentiles are taken from a
  // histogram and need not hit a recorded value exactly.
  EXPECT_NEAR(connect["p50"].get<double>(), 0.1, 0.001);
  // With four replies the 90th and the 99th percentile both fall on the slowest one.
  EXPECT_DOUBLE_EQ(connect["p90"].get<double>(), 0.4);
  EXPECT_DOUBLE_EQ(connect["p99"].get<double>(), 0.4);

  // Without a probe there are no times to sum up, so the whole "connect_ms" object is left out
  // instead of being filled with zeros. The failure share must be 0, not the result of dividing by
  // zero probes.
  ProbeStatistics none;
  const json empty = Parsed(SummaryJsonLine(none, "h", 1, 0ns));
  EXPECT_FALSE(empty.contains("connect_ms"));
  EXPECT_EQ(empty["probes"], 0);
  EXPECT_DOUBLE_EQ(empty["failed_percent"].get<double>(), 0);
}

}  // namespace
