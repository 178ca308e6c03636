// The options form's text lines: probe lines with the finer time and the
// timestamp, and the time texts they use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ProbeText.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::EpochTimestampText;
using vantick::cli::IsoTimestampText;
using vantick::cli::MillisecondsText;
using vantick::cli::ProbeLineStyle;
using vantick::cli::ProbeLineText;
using vantick::cli::ProbeOutcome;
using vantick::cli::ProbeRecord;
using vantick::cli::ProbeResult;
using vantick::cli::ProbeStatistics;
using WallTime = std::chrono::system_clock::time_point;

// 2023-11-14 22:13:20.123456 UTC
const WallTime kSomeTime = WallTime(std::chrono::seconds(1'700'000'000)) +
                           std::chrono::duration_cast<WallTime::duration>(123456us);

// Stamps each record with the same kSomeTime, so a stamped line can be expected to open with
// exactly [1700000000.123456]. The SYN count is left as ProbeResult initialises it; Retransmitted
// sets it where a case needs one.
ProbeRecord Record(ProbeOutcome outcome, std::chrono::nanoseconds connect = 0ns, std::string message = "") {
  ProbeResult result;
  result.outcome = outcome;
  result.connectTime = connect;
  result.message = std::move(message);
  return {1, kSomeTime, result};
}

// One row of a line table: `line` is the whole text expected for `record` under `style`, compared
// for equality, so a stray space or line break fails the case.
struct LineCase {
  ProbeRecord record;
  ProbeLineStyle style;
  std::string line;
};

TEST(ProbeLine, IsThePlainLineWithWhatTheStyleAdds) {
  // The style's members are, in order, the timestamp, the finer time and the timeout in
  // milliseconds. This one relies on their defaults, and its NoResponse case expects timeout=2000.
  const ProbeLineStyle plain{};
  const ProbeLineStyle micro{false, true, 2000};
  const ProbeLineStyle stamped{true, false, 2000};
  // The timeout differs from the default here, so that "timeout=300" proves the number comes from
  // the style and is not fixed text.
  const ProbeLineStyle both{true, true, 300};
  // The message holds its own CR LF, and the cases expect it back unchanged, both lines included.
  const std::string refused = "Socket Error # 10061\r\nConnection refused.";
  const std::vector<LineCase> cases = {
      {Record(ProbeOutcome::Reply, 183'400ns), plain, "Reply from h:22 OK. Time=000ms"},
      {Record(ProbeOutcome::Reply, 1'500'000ns), plain, "Reply from h:22 OK. Time=002ms"},
      {Record(ProbeOutcome::Reply, 183'400ns), micro, "Reply from h:22 OK. Time=0.183ms"},
      {Record(ProbeOutcome::Reply, 183'500ns), micro, "Reply from h:22 OK. Time=0.184ms"},
      {Record(ProbeOutcome::Reply, 1'234'567'890ns), micro, "Reply from h:22 OK. Time=1234.568ms"},
      {Record(ProbeOutcome::Reply, 183'400ns), stamped, "[1700000000.123456] Reply from h:22 OK. Time=000ms"},
      {Record(ProbeOutcome::Reply, 183'400ns), both, "[1700000000.123456] Reply from h:22 OK. Time=0.183ms"},
      {Record(ProbeOutcome::NoResponse), plain, "Not response with timeout=2000"},
      {Record(ProbeOutcome::NoResponse), both, "[1700000000.123456] Not response with timeout=300"},
      {Record(ProbeOutcome::Timeout, 0ns, "Connect timed out."), plain, "Connect timed out."},
      {Record(ProbeOutcome::Error, 0ns, refused), plain, refused},
      // The timestamp leads the first of the two lines.
      {Record(ProbeOutcome::Error, 0ns, refused), stamped, "[1700000000.123456] " + refused},
      // Port 0: the empty line, with a timestamp when asked for.
      {Record(ProbeOutcome::Error), plain, ""},
      {Record(ProbeOutcome::Error), stamped, "[1700000000.123456] "},
  };
  for (const LineCase& lineCase : cases) {
    EXPECT_EQ(ProbeLineText(lineCase.record, "h", 22, lineCase.style), lineCase.line);
  }
}

TEST(ProbeLine, TimeTexts) {
  EXPECT_EQ(MillisecondsText(0), "0.000");
  // The argument is in nanoseconds and the text is rounded to the microsecond: 499 falls to 0.000,
  // while 500, exactly half, goes up to 0.001. Rounding halves to even would give 0.000 for the
  // latter.
  EXPECT_EQ(MillisecondsText(499), "0.000");
  EXPECT_EQ(MillisecondsText(500), "0.001");
  EXPECT_EQ(MillisecondsText(81'000), "0.081");
  EXPECT_EQ(MillisecondsText(2'000'000'000), "2000.000");
  EXPECT_EQ(EpochTimestampText(kSomeTime), "1700000000.123456");
  // The epoch itself shows that the seconds are not padded, while the fraction keeps its six
  // digits even when it is zero.
  EXPECT_EQ(EpochTimestampText(WallTime{}), "0.000000");
  EXPECT_EQ(IsoTimestampText(kSomeTime), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(IsoTimestampText(WallTime{}), "1970-01-01T00:00:00.000000Z");
  // A leap day, and the last microsecond of a year.
  EXPECT_EQ(IsoTimestampText(WallTime(std::chrono::seconds(1'709'164'800))), "2024-02-29T00:00:00.000000Z");
  // 1'735'689'600 is 2025-01-01T00:00:00Z, so taking one microsecond away must borrow through
  // every field, from the fraction up to the year.
  EXPECT_EQ(IsoTimestampText(WallTime(std::chrono::seconds(1'735'689'600)) -
                             std::chrono::duration_cast<WallTime::duration>(1us)),
            "2024-12-31T23:59:59.999999Z");
}

}  // namespace

namespace {

// Takes the record by value and returns the changed copy, so it can wrap a Record call inside a
// table row. An empty optional means the count is unknown, while 0 means that no SYN was sent
// again.
ProbeRecord Retransmitted(ProbeRecord record, std::optional<std::uint32_t> synRetransmits) {
  record.result.synRetransmits = synRetransmits;
  return record;
}

// The count holds only the repeats, and the text adds the first SYN: 1 gives "SYN sent 2 times"
// and 2 gives "SYN sent 3 times". Error and NoResponse records carry a count of 1 here to show
// that it leaves their lines alone.
TEST(ProbeLine, ARetransmittedSynIsToldOnAReplyAndATimeOutOnly) {
  const ProbeLineStyle plain{};
  const ProbeLineStyle stamped{true, true, 2000};
  const std::string refused = "Socket Error # 10061\r\nConnection refused.";
  const std::vector<LineCase> cases = {
      {Retransmitted(Record(ProbeOutcome::Reply, 1'015'412'000ns), 1), plain,
       "Reply from h:22 OK. Time=1015ms (SYN sent 2 times)"},
      {Retransmitted(Record(ProbeOutcome::Reply, 3'015'412'000ns), 2), stamped,
       "[1700000000.123456] Reply from h:22 OK. Time=3015.412ms (SYN sent 3 times)"},
      {Retransmitted(Record(ProbeOutcome::Timeout, 0ns, "Connect timed out."), 1), plain,
       "Connect timed out. (SYN sent 2 times)"},
      // None sent again, or nothing known: the line as it always was.
      {Retransmitted(Record(ProbeOutcome::Reply, 183'400ns), 0), plain, "Reply from h:22 OK. Time=000ms"},
      {Retransmitted(Record(ProbeOutcome::Reply, 183'400ns), std::nullopt), plain, "Reply from h:22 OK. Time=000ms"},
      {Retransmitted(Record(ProbeOutcome::Timeout, 0ns, "Connect timed out."), 0), plain, "Connect timed out."},
      // A failure's text is the system's own; "Not response" is the plain
      // form's line.
      {Retransmitted(Record(ProbeOutcome::Error, 0ns, refused), 1), plain, refused},
      {Retransmitted(Record(ProbeOutcome::NoResponse), 1), plain, "Not response with timeout=2000"},
  };
  for (const LineCase& lineCase : cases) {
    EXPECT_EQ(ProbeLineText(lineCase.record, "h", 22, lineCase.style), lineCase.line);
  }
}

TEST(Summary, CountsTheProbesWhoseSynWasSentAgainOnlyWhenThereWereAny) {
  // Host, port and duration stay fixed, so the two summaries differ only through the statistics.
  const auto lines = [](const ProbeStatistics& statistics) {
    return vantick::cli::SummaryLines(statistics, "h", 22, 3s);
  };
  ProbeStatistics statistics;
  statistics.Add(Record(ProbeOutcome::Reply, 183'400ns).result);
  statistics.Add(Retransmitted(Record(ProbeOutcome::Reply, 183'400ns), std::nullopt).result);
  // This check has to come before the next Add calls: the same statistics object goes on
  // collecting, and its summary gains the SYN line once a probe with a repeat is in it.
  for (const std::string& line : lines(statistics)) EXPECT_EQ(line.find("SYN"), std::string::npos) << line;

  statistics.Add(Retransmitted(Record(ProbeOutcome::Reply, 1'015'000'000ns), 1).result);
  statistics.Add(Retransmitted(Record(ProbeOutcome::Timeout, 0ns, "Connect timed out."), 2).result);
  statistics.Add(Retransmitted(Record(ProbeOutcome::Reply, 183'400ns), 0).result);
  // The counts added are 1, 2 and 0. The result is 2, the number of probes with at least one
  // repeat, and not 3, the sum of the repeats; the timeout counts like the reply.
  EXPECT_EQ(statistics.SynRetransmitted(), 2u);
  const std::vector<std::string> text = lines(statistics);
  // Stops the test here if there are no lines, since back() on an empty vector is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), "SYN retransmitted: 2 probes");
}

}  // namespace
