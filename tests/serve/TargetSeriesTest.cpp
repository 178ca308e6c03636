// One watched target's series: what each probe's end changes, and the text
// of every target's families as a scrape of /metrics carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DurationHistogram.h"
#include "ProcessRunner.h"
#include "TargetSeries.h"

namespace {

using namespace vantick::serve;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Labels = std::vector<std::pair<std::string, std::string>>;

// 2023-11-14T22:13:20.25Z.
const std::chrono::system_clock::time_point kReplyTime{std::chrono::milliseconds{1'700'000'000'250}};

// Parses bucket bounds written as in the tests, such as "0.001,1" for bounds of 1 ms and 1 s. The
// result is a shared pointer to const because several series may be built on the same buckets.
std::shared_ptr<const DurationBuckets> BucketsOf(std::string_view text) {
  Parsed<DurationBuckets> parsed = DurationBuckets::Parse(text);
  if (!std::holds_alternative<DurationBuckets>(parsed)) {
    ADD_FAILURE() << text << ": " << std::get<Refusal>(parsed).reason;
    // ADD_FAILURE marks the test as failed but lets it run on, so the default buckets stand in and
    // the caller never gets a null pointer.
    return std::make_shared<const DurationBuckets>(DurationBuckets::Default());
  }
  return std::make_shared<const DurationBuckets>(std::get<DurationBuckets>(std::move(parsed)));
}

// Builds the result of a probe without phases. The return value converts from ProbeReport to the
// variant that Record takes; the variant's other alternative used in these tests is
// ForbiddenAddress, which is given as an address alone. Leaving synRetransmits out means that the
// system did not tell the number, which is not the same as 0.
TargetProbeResult Report(ProbeOutcome outcome, std::string address, nanoseconds lookup, nanoseconds connect,
                         std::optional<std::uint32_t> synRetransmits = std::nullopt) {
  ProbeReport report;
  report.outcome = outcome;
  report.address = std::move(address);
  report.lookup = lookup;
  report.connect = connect;
  // The total is derived so that a report cannot contradict itself: a lookup of 3 ms and a connect
  // of 1 ms give 4 ms.
  report.total = lookup + connect;
  report.synRetransmits = synRetransmits;
  return report;
}

// What a probe with phases reported: the phase failure of an error, the
// phases that ran to their end, and what its handshake learnt.
struct PhaseFacts {
  // None stays in place for a reply, a time-out and an error that came before any phase; only a
  // failure of a phase itself sets another value.
  vantick::engine::PhaseFailure failure = vantick::engine::PhaseFailure::None;
  // An empty duration means that the phase did not run to its end, so the series must not time it.
  std::optional<nanoseconds> tls;
  std::optional<nanoseconds> firstByte;
  std::optional<TIdTLSSessionInfo> session;
};

// Takes a plain report with a lookup of 0 and adds the phase fields, so that both helpers agree on
// the common part. The total stays at the connect time: the phase durations are not added to it.
TargetProbeResult PhaseReport(ProbeOutcome outcome, nanoseconds connect, PhaseFacts facts) {
  ProbeReport report = std::get<ProbeReport>(Report(outcome, "127.0.0.1", 0ns, connect));
  report.phasesAsked = true;
  report.connected = true;
  report.phaseFailure = facts.failure;
  report.tls = facts.tls;
  report.firstByte = facts.firstByte;
  report.tlsSession = std::move(facts.session);
  return report;
}

// Builds what a handshake learnt about the certificates. The expiry of the sent chain and the
// certificate's own notAfter get the same value, so a test cannot tell from this data which of the
// two a series reads.
TIdTLSSessionInfo Session(std::string protocol, std::int64_t earliest, std::optional<std::int64_t> verified) {
  TIdTLSSessionInfo session;
  session.protocol = std::move(protocol);
  session.notAfter = earliest;
  session.earliestChainExpiry = earliest;
  // Without a value the chain did not verify, and the tests then expect the series to fall back on
  // the earliest expiry of the chain as sent.
  session.verifiedChainExpiry = verified;
  return session;
}

// Splits at newlines and drops them. A last line without its newline comes out the same as one
// that has it, which is why ExpectLines looks at the end of the text itself.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Compares a text with the expected lines one by one, so a failure names the line that differs
// instead of printing two long blocks. An empty text fails as well, since it has no ended line.
void ExpectLines(const std::string& text, const std::vector<std::string>& expected) {
  EXPECT_FALSE(text.empty() || text.back() != '\n') << "the text does not end its last line:\n" << text;
  const std::vector<std::string> lines = LinesOf(text);
  for (std::size_t index = 0; index < std::max(lines.size(), expected.size()); ++index) {
    EXPECT_EQ(index < lines.size() ? lines[index] : "<none>", index < expected.size() ? expected[index] : "<none>")
        << "line " << index + 1;
  }
}

// The value of the one sample line that starts with `nameAndLabels` and a
// space; a test failure when there is not exactly one.
std::string SampleValue(const std::string& text, const std::string& nameAndLabels) {
  // Holds the last match when there are several and stays empty when there is none; the count
  // below fails the test in both cases.
  std::string value;
  int found = 0;
  for (const std::string& line : LinesOf(text)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The space after the name keeps a longer name or a further label from matching.
    if (line.rfind(nameAndLabels + " ", 0) != 0) continue;
    value = line.substr(nameAndLabels.size() + 1);
    ++found;
  }
  EXPECT_EQ(found, 1) << nameAndLabels << " in\n" << text;
  return value;
}

TEST(WatchOutcomeName, NamesEveryOutcome) {
  const struct {
    WatchOutcome outcome;
    std::string_view name;
  } cases[] = {
      {WatchOutcome::Reply, "reply"},
      {WatchOutcome::NoResponse, "no_response"},
      {WatchOutcome::Timeout, "timeout"},
      {WatchOutcome::Error, "error"},
      {WatchOutcome::TlsFailure, "tls_failure"},
      {WatchOutcome::UnexpectedReply, "unexpected_reply"},
      {WatchOutcome::RefusedByAllowList, "refused_by_allow_list"},
      {WatchOutcome::Skipped, "skipped"},
  };
  // The table has to grow with kWatchOutcomes: a new outcome without a row here stops the test
  // before the names are compared.
  ASSERT_EQ(std::size(cases), std::size(kWatchOutcomes));
  for (const auto& c : cases) EXPECT_EQ(WatchOutcomeName(c.outcome), c.name);
}

// Each row gets a fresh series and one Record, so the expected counts are 1 for one outcome and 0
// for the rest. The connect times of the failures are not 0, which shows that the series leaves
// them out by their outcome and not because there was nothing to add.
TEST(TargetSeries, EachEndCountsItsOutcomeAndOnlyAReplyTimesTheHandshake) {
  const struct {
    TargetProbeResult result;
    WatchOutcome counted;
    bool success;
    bool connectTimed;
  } cases[] = {
      {Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 700us), WatchOutcome::Reply, true, true},
      {Report(ProbeOutcome::NoResponse, "127.0.0.1", 0ns, 800us), WatchOutcome::NoResponse, false, false},
      {Report(ProbeOutcome::Timeout, "127.0.0.1", 0ns, 1s), WatchOutcome::Timeout, false, false},
      {Report(ProbeOutcome::Error, "127.0.0.1", 0ns, 50us), WatchOutcome::Error, false, false},
      {ForbiddenAddress{"10.0.0.1"}, WatchOutcome::RefusedByAllowList, false, false},
  };
  for (const auto& c : cases) {
    const Labels labels = {{"target", "127.0.0.1:22"}};
    TargetSeries series(labels, TargetKind::Address, BucketsOf("0.001"));
    // The optional keeps "no probe has ended yet" apart from "the last probe failed".
    EXPECT_FALSE(series.LastSuccess().has_value());
    series.Record(c.result, kReplyTime);
    const std::string_view name = WatchOutcomeName(c.counted);
    // Walks through every outcome and not just the expected one, so a result counted twice under
    // two names is caught.
    for (const WatchOutcome outcome : kWatchOutcomes) {
      EXPECT_EQ(series.Count(outcome), outcome == c.counted ? 1u : 0u) << name << ": " << WatchOutcomeName(outcome);
    }
    EXPECT_EQ(series.LastSuccess(), std::optional<bool>(c.success)) << name;
    EXPECT_EQ(series.Connect().Count(), c.connectTimed ? 1u : 0u) << name;
    // Only the reply's 700 us may reach the histogram; the 800 us, 1 s and 50 us of the failed
    // connects must leave the sum at 0.
    EXPECT_EQ(series.Connect().Sum(), c.connectTimed ? 700us : 0ns) << name;
    EXPECT_EQ(series.LastReply(), c.success ? std::optional(kReplyTime) : std::nullopt) << name;
    // A series for an address has no lookup histogram at all, which is told by a null pointer and
    // not by an empty histogram.
    EXPECT_EQ(series.Lookup(), nullptr) << name;
    EXPECT_EQ(series.Kind(), TargetKind::Address);
  }
}

// What counts is whether the lookup ended, not whether the probe succeeded. A lookup that failed
// after 3 ms is timed, and so is one that resolved but used up the whole limit; a lookup cut off
// by the limit is not. A refused address is not timed either, as its result carries no durations.
TEST(TargetSeries, ANameTimesEveryLookupThatEnded) {
  const struct {
    std::string_view what;
    TargetProbeResult result;
    bool lookupTimed;
  } cases[] = {
      {"resolved and replied", Report(ProbeOutcome::Reply, "127.0.0.1", 3ms, 1ms), true},
      {"resolved, then timed out", Report(ProbeOutcome::Timeout, "127.0.0.1", 3ms, 1s), true},
      {"resolved, the limit used up by the lookup", Report(ProbeOutcome::Timeout, "::1", 3ms, 0ns), true},
      {"did not resolve", Report(ProbeOutcome::Error, "", 3ms, 0ns), true},
      {"the limit ran out during the lookup", Report(ProbeOutcome::Timeout, "", 0ns, 0ns), false},
      {"resolved to a refused address", ForbiddenAddress{"10.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    const Labels labels = {{"target", "localhost:22"}};
    TargetSeries series(labels, TargetKind::Name, BucketsOf("0.001,1"));
    // The histogram must exist before the first probe. ASSERT stops here because the pointer is
    // dereferenced further down.
    ASSERT_NE(series.Lookup(), nullptr);
    EXPECT_EQ(series.Kind(), TargetKind::Name);
    series.Record(c.result, kReplyTime);
    EXPECT_EQ(series.Lookup()->Count(), c.lookupTimed ? 1u : 0u) << c.what;
    // Each timed row has a lookup of 3 ms, so one sum fits them all, and a connect time added by
    // mistake would show up in it.
    EXPECT_EQ(series.Lookup()->Sum(), c.lookupTimed ? 3ms : 0ns) << c.what;
  }

  // An address has no lookup to time, whatever its report says.
  const Labels labels = {{"target", "127.0.0.1:22"}};
  // The report below has a lookup of 3 ms on purpose: the kind given to the constructor decides,
  // not the data of the report.
  TargetSeries address(labels, TargetKind::Address, BucketsOf("0.001,1"));
  address.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 3ms, 1ms), kReplyTime);
  EXPECT_EQ(address.Lookup(), nullptr);
}

// A skip is a probe that was not started, so it moves its own counter and nothing else. The test
// looks at this both before the first ended probe and after a reply.
TEST(TargetSeries, SkipsAreCountedButEndNoProbe) {
  const Labels labels = {{"target", "127.0.0.1:22"}};
  TargetSeries series(labels, TargetKind::Address, BucketsOf("1"));
  series.CountSkip();
  series.CountSkip();
  EXPECT_EQ(series.Count(WatchOutcome::Skipped), 2u);
  // Two skips must not look like two failures, so there is still no last result.
  EXPECT_FALSE(series.LastSuccess().has_value());

  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 1ms), kReplyTime);
  // A skip after a reply must leave both the success and the time of that reply as they are.
  series.CountSkip();
  EXPECT_EQ(series.Count(WatchOutcome::Skipped), 3u);
  EXPECT_EQ(series.Count(WatchOutcome::Reply), 1u);
  EXPECT_EQ(series.LastSuccess(), std::optional<bool>(true));
  EXPECT_EQ(series.LastReply(), std::optional(kReplyTime));
}

// LastSuccess follows every ended probe, while LastReply moves only with a reply. The probes are 5
// s apart so that a time taken from the wrong one is seen.
TEST(TargetSeries, TheLastEndDecidesSuccessAndTheLastReplyStays) {
  const Labels labels = {{"target", "127.0.0.1:22"}};
  TargetSeries series(labels, TargetKind::Address, BucketsOf("1"));
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 1ms), kReplyTime);
  // The time-out ends 5 s after the reply; if it moved the last reply, the comparison below would
  // see kReplyTime + 5s.
  series.Record(Report(ProbeOutcome::Timeout, "127.0.0.1", 0ns, 1s), kReplyTime + 5s);
  EXPECT_EQ(series.LastSuccess(), std::optional<bool>(false));
  EXPECT_EQ(series.LastReply(), std::optional(kReplyTime));
  series.Record(ForbiddenAddress{"10.0.0.1"}, kReplyTime + 10s);
  EXPECT_EQ(series.LastSuccess(), std::optional<bool>(false));
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 2ms), kReplyTime + 15s);
  EXPECT_EQ(series.LastSuccess(), std::optional<bool>(true));
  EXPECT_EQ(series.LastReply(), std::optional(kReplyTime + 15s));
  // The two replies took 1 ms and 2 ms, which makes 3 ms. The time-out's 1 s between them is not
  // part of the sum.
  EXPECT_EQ(series.Connect().Count(), 2u);
  EXPECT_EQ(series.Connect().Sum(), 3ms);
}

// The sum stays empty until a report brings a number, so a system that cannot tell is never shown
// as one without retransmits. After that a report without a number adds nothing and does not empty
// the sum.
TEST(TargetSeries, SynRetransmitsAreSummedOnceTheSystemTells) {
  const Labels labels = {{"target", "127.0.0.1:22"}};
  TargetSeries series(labels, TargetKind::Address, BucketsOf("1"));
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 1ms, std::nullopt), kReplyTime);
  EXPECT_FALSE(series.SynRetransmits().has_value());
  // A clean SYN is news too: 0 then says the system tells.
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 1ms, 0u), kReplyTime);
  EXPECT_EQ(series.SynRetransmits(), std::optional<std::uint64_t>(0));
  // A time-out adds its retransmits too, unlike the connect histogram, which takes replies only.
  series.Record(Report(ProbeOutcome::Timeout, "127.0.0.1", 0ns, 1s, 3u), kReplyTime);
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 1ms, std::nullopt), kReplyTime);
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, 3s, 2u), kReplyTime);
  // The reports that brought a number gave 0, 3 and 2, hence 5.
  EXPECT_EQ(series.SynRetransmits(), std::optional<std::uint64_t>(5));
}

// Puts a series for a name through a mix of results and compares the whole text, which fixes the
// order of the families, the label order, the escaping and the number format at once. A change to
// any help text has to be made here too.
TEST(TargetSeries, OneNameSeriesIsWrittenLineByLine) {
  const Labels labels = {{"target", "db.local:5432"}, {"zone", "a\"b"}};
  TargetSeries series(labels, TargetKind::Name, BucketsOf("0.001,1"));
  // The probes are dated back from kReplyTime, so that only the last one carries the time expected
  // in the timestamp gauge. This failed lookup adds 4 ms to the lookup histogram.
  series.Record(Report(ProbeOutcome::Error, "", 4ms, 0ns), kReplyTime - 60s);
  series.Record(Report(ProbeOutcome::Timeout, "", 0ns, 0ns), kReplyTime - 50s);
  series.Record(ForbiddenAddress{"10.0.0.1"}, kReplyTime - 40s);
  series.CountSkip();
  // The lookup of 1 ms lies exactly on the first bound and must be counted in it, since a bucket's
  // le bound is inclusive.
  series.Record(Report(ProbeOutcome::NoResponse, "127.0.0.1", 1ms, 5ms, 1u), kReplyTime - 30s);
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 2ms, 500us, 0u), kReplyTime - 20s);
  // The last reply settles three of the values below: success 1, the timestamp 1700000000.25, and
  // 3 retransmits from 1, 0 and 2.
  series.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 3ms, 2s, 2u), kReplyTime);

  std::string total;
  // Appends only the samples. The HELP and TYPE lines belong to whoever writes the family for all
  // series, as Scrape does further down.
  series.AppendProbesTotal(total);
  const std::string totalOf = R"(vantick_probes_total{target="db.local:5432",zone="a\"b",outcome=)";
  // The seven calls above, six ended probes and one skip, add up to the seven counted here. The
  // series runs no phases, so the outcomes tls_failure and unexpected_reply have no line, not even
  // with 0.
  ExpectLines(total, {
                         totalOf + R"("reply"} 2)",
                         totalOf + R"("no_response"} 1)",
                         totalOf + R"("timeout"} 1)",
                         totalOf + R"("error"} 1)",
                         totalOf + R"("refused_by_allow_list"} 1)",
                         totalOf + R"("skipped"} 1)",
                     });

  const TargetSeries* const all[] = {&series};
  std::string families;
  AppendTargetFamilies(families, all);
  // Buckets are cumulative. The connects of 500 us and 2 s give 1, 1 and 2 and a sum of 2.0005.
  // The lookups of 4, 1, 2 and 3 ms give 1, 4 and 4 and a sum of 0.01; the lookup that was cut off
  // and the refused address are in neither histogram.
  ExpectLines(families,
              {
                  "# HELP vantick_connect_duration_seconds How long the TCP handshakes of the target's replies took",
                  "# TYPE vantick_connect_duration_seconds histogram",
                  R"(vantick_connect_duration_seconds_bucket{target="db.local:5432",zone="a\"b",le="0.001"} 1)",
                  R"(vantick_connect_duration_seconds_bucket{target="db.local:5432",zone="a\"b",le="1"} 1)",
                  R"(vantick_connect_duration_seconds_bucket{target="db.local:5432",zone="a\"b",le="+Inf"} 2)",
                  R"(vantick_connect_duration_seconds_sum{target="db.local:5432",zone="a\"b"} 2.0005)",
                  R"(vantick_connect_duration_seconds_count{target="db.local:5432",zone="a\"b"} 2)",
                  "# HELP vantick_lookup_duration_seconds How long the lookups of the target's name took, failed "
                  "ones included",
                  "# TYPE vantick_lookup_duration_seconds histogram",
                  R"(vantick_lookup_duration_seconds_bucket{target="db.local:5432",zone="a\"b",le="0.001"} 1)",
                  R"(vantick_lookup_duration_seconds_bucket{target="db.local:5432",zone="a\"b",le="1"} 4)",
                  R"(vantick_lookup_duration_seconds_bucket{target="db.local:5432",zone="a\"b",le="+Inf"} 4)",
                  R"(vantick_lookup_duration_seconds_sum{target="db.local:5432",zone="a\"b"} 0.01)",
                  R"(vantick_lookup_duration_seconds_count{target="db.local:5432",zone="a\"b"} 4)",
                  "# HELP vantick_probe_success Whether the target's last ended probe got a reply",
                  "# TYPE vantick_probe_success gauge",
                  R"(vantick_probe_success{target="db.local:5432",zone="a\"b"} 1)",
                  "# HELP vantick_last_reply_timestamp_seconds When the target last replied, in seconds since the "
                  "Unix epoch",
                  "# TYPE vantick_last_reply_timestamp_seconds gauge",
                  R"(vantick_last_reply_timestamp_seconds{target="db.local:5432",zone="a\"b"} 1700000000.25)",
                  "# HELP vantick_syn_retransmits_total How many times the kernel sent a connect's SYN again, summed "
                  "over the target's probes",
                  "# TYPE vantick_syn_retransmits_total counter",
                  R"(vantick_syn_retransmits_total{target="db.local:5432",zone="a\"b"} 3)",
              });
}

// Three series differ in what they can show: an address that failed, a name whose lookup failed,
// and an address that was only skipped. A family lists just the series that have a sample for it,
// and its HELP and TYPE lines go away when no series has one.
TEST(TargetSeries, FamiliesHoldOnlyTheSeriesThatHaveTheirSamples) {
  const auto buckets = BucketsOf("1");
  const Labels addressLabels = {{"target", "127.0.0.1:22"}};
  const Labels nameLabels = {{"target", "localhost:23"}};
  const Labels idleLabels = {{"target", "[::1]:24"}};
  TargetSeries address(addressLabels, TargetKind::Address, buckets);
  TargetSeries name(nameLabels, TargetKind::Name, buckets);
  TargetSeries idle(idleLabels, TargetKind::Address, buckets);
  // The failed connect's 1 ms stays out of the histogram, so all connect values of this target are
  // 0.
  address.Record(Report(ProbeOutcome::Error, "127.0.0.1", 0ns, 1ms), kReplyTime);
  // A lookup of 2 s is above the single bound of 1 s, so it appears in the +Inf bucket alone.
  name.Record(Report(ProbeOutcome::Error, "", 2s, 0ns), kReplyTime);
  // With a skip and no ended probe this series has no value for vantick_probe_success, so it is
  // missing from that family.
  idle.CountSkip();

  const TargetSeries* const all[] = {&address, &name, &idle};
  std::string text;
  AppendTargetFamilies(text, all);
  // Each series has a connect histogram from the start, with zeros before the first reply. There
  // was no reply and no report with a retransmit count, so the families for the last reply and for
  // the SYN retransmits do not appear, heads included.
  ExpectLines(text, {
                        "# HELP vantick_connect_duration_seconds How long the TCP handshakes of the target's replies "
                        "took",
                        "# TYPE vantick_connect_duration_seconds histogram",
                        R"(vantick_connect_duration_seconds_bucket{target="127.0.0.1:22",le="1"} 0)",
                        R"(vantick_connect_duration_seconds_bucket{target="127.0.0.1:22",le="+Inf"} 0)",
                        R"(vantick_connect_duration_seconds_sum{target="127.0.0.1:22"} 0)",
                        R"(vantick_connect_duration_seconds_count{target="127.0.0.1:22"} 0)",
                        R"(vantick_connect_duration_seconds_bucket{target="localhost:23",le="1"} 0)",
                        R"(vantick_connect_duration_seconds_bucket{target="localhost:23",le="+Inf"} 0)",
                        R"(vantick_connect_duration_seconds_sum{target="localhost:23"} 0)",
                        R"(vantick_connect_duration_seconds_count{target="localhost:23"} 0)",
                        R"(vantick_connect_duration_seconds_bucket{target="[::1]:24",le="1"} 0)",
                        R"(vantick_connect_duration_seconds_bucket{target="[::1]:24",le="+Inf"} 0)",
                        R"(vantick_connect_duration_seconds_sum{target="[::1]:24"} 0)",
                        R"(vantick_connect_duration_seconds_count{target="[::1]:24"} 0)",
                        "# HELP vantick_lookup_duration_seconds How long the lookups of the target's name took, "
                        "failed ones included",
                        "# TYPE vantick_lookup_duration_seconds histogram",
                        R"(vantick_lookup_duration_seconds_bucket{target="localhost:23",le="1"} 0)",
                        R"(vantick_lookup_duration_seconds_bucket{target="localhost:23",le="+Inf"} 1)",
                        R"(vantick_lookup_duration_seconds_sum{target="localhost:23"} 2)",
                        R"(vantick_lookup_duration_seconds_count{target="localhost:23"} 1)",
                        "# HELP vantick_probe_success Whether the target's last ended probe got a reply",
                        "# TYPE vantick_probe_success gauge",
                        R"(vantick_probe_success{target="127.0.0.1:22"} 0)",
                        R"(vantick_probe_success{target="localhost:23"} 0)",
                    });

  // Addresses only: no lookup family at all.
  const TargetSeries* const addresses[] = {&address, &idle};
  // Searching for the bare word covers the HELP and TYPE lines as well as the samples; no label of
  // these two targets contains it.
  std::string withoutNames;
  AppendTargetFamilies(withoutNames, addresses);
  EXPECT_EQ(withoutNames.find("lookup"), std::string::npos) << withoutNames;

  // The function appends to what the string holds and must neither clear it nor write a head when
  // there are no series.
  std::string none = "kept";
  AppendTargetFamilies(none, {});
  EXPECT_EQ(none, "kept");
}

// Follows one series through five probes and checks its whole state after each. An error is sorted
// by the phase failure in its report: a TLS failure and an unexpected reply have their own
// counters, and an error without a phase failure stays an error. Values learnt in a handshake stay
// until a later handshake brings new ones.
TEST(TargetSeries, APhaseSeriesCountsItsFailuresAndTimesEachPhaseThatEnded) {
  using vantick::engine::PhaseFailure;
  using vantick::engine::ProbePhase;
  const Labels labels = {{"target", "localhost:443"}};
  // The settings are, in order, the TLS phase, the first-byte phase and the text expected in the
  // first bytes.
  TargetSeries series(labels, TargetKind::Name, BucketsOf("0.001,1"), {true, true, "220"});
  // Both pointers are dereferenced after every step, so the test cannot go on without them.
  ASSERT_NE(series.Phase(ProbePhase::Tls), nullptr);
  ASSERT_NE(series.Phase(ProbePhase::FirstByte), nullptr);
  // Compares addresses, not contents: asking for the connect phase must give the very histogram
  // that Connect returns, not a copy that could drift from it.
  EXPECT_EQ(series.Phase(ProbePhase::Connect), &series.Connect());
  EXPECT_FALSE(series.EarliestCertExpiry() || series.LastChainExpiry() || series.TlsVersion());

  // Each row states the totals after its probe, not what the probe added, so the rows depend on
  // their order. For TLS the first probe brings 3 ms and the third 4 ms, hence a count of 2 and 7
  // ms from the third row on; the first bytes reach 7 ms as 2 ms and 5 ms. In the second row the
  // chain did not verify, so both expiries are 900, while the version stays the one of the
  // handshake before.
  const struct {
    std::string_view what;
    TargetProbeResult result;
    WatchOutcome counted;
    std::uint64_t tlsCount, firstByteCount;
    nanoseconds tlsSum, firstByteSum;
    std::optional<std::int64_t> earliest, lastChain;
    std::optional<std::string> version;
  } steps[] = {
      {"a reply after both phases",
       PhaseReport(ProbeOutcome::Reply, 1ms, {PhaseFailure::None, 3ms, 2ms, Session("TLSv1.3", 2000, 1500)}),
       WatchOutcome::Reply, 1, 1, 3ms, 2ms, 2000, 1500, "TLS 1.3"},
      {"a check that failed: the certificate's dates, the version kept",
       PhaseReport(ProbeOutcome::Error, 1ms, {PhaseFailure::TlsFailure, std::nullopt, std::nullopt,
                                              Session("", 900, std::nullopt)}),
       WatchOutcome::TlsFailure, 1, 1, 3ms, 2ms, 900, 900, "TLS 1.3"},
      {"a first line without the text, after a handshake in TLS 1.2",
       PhaseReport(ProbeOutcome::Error, 1ms, {PhaseFailure::UnexpectedReply, 4ms, 5ms,
                                              Session("TLSv1.2", 3000, 2500)}),
       WatchOutcome::UnexpectedReply, 2, 2, 7ms, 7ms, 3000, 2500, "TLS 1.2"},
      {"a time-out in the handshake: nothing of the phases",
       PhaseReport(ProbeOutcome::Timeout, 1ms, {}), WatchOutcome::Timeout, 2, 2, 7ms, 7ms, 3000, 2500, "TLS 1.2"},
      {"a refused connect", PhaseReport(ProbeOutcome::Error, 0ns, {}), WatchOutcome::Error, 2, 2, 7ms, 7ms, 3000,
       2500, "TLS 1.2"},
  };
  // Keeps the expected counts beside the series, indexed by the enumerator's value. This needs the
  // values of WatchOutcome to run from 0 without gaps, or the index would leave the array.
  std::array<std::uint64_t, std::size(kWatchOutcomes)> counted{};
  for (const auto& step : steps) {
    series.Record(step.result, kReplyTime);
    ++counted[static_cast<std::size_t>(step.counted)];
    // Checks the counters of the other outcomes too, so a TLS failure that was also counted as a
    // plain error is noticed.
    for (const WatchOutcome outcome : kWatchOutcomes) {
      EXPECT_EQ(series.Count(outcome), counted[static_cast<std::size_t>(outcome)])
          << step.what << ": " << WatchOutcomeName(outcome);
    }
    // Of the five steps only the first is a reply, so the success has to turn to false in the
    // second and stay there.
    EXPECT_EQ(series.LastSuccess(), std::optional<bool>(step.counted == WatchOutcome::Reply)) << step.what;
    EXPECT_EQ(series.Phase(ProbePhase::Tls)->Count(), step.tlsCount) << step.what;
    EXPECT_EQ(series.Phase(ProbePhase::Tls)->Sum(), step.tlsSum) << step.what;
    EXPECT_EQ(series.Phase(ProbePhase::FirstByte)->Count(), step.firstByteCount) << step.what;
    EXPECT_EQ(series.Phase(ProbePhase::FirstByte)->Sum(), step.firstByteSum) << step.what;
    // The last two steps bring no session, so the dates and the version must still be those of the
    // third: 3000, 2500 and TLS 1.2.
    EXPECT_EQ(series.EarliestCertExpiry(), step.earliest) << step.what;
    EXPECT_EQ(series.LastChainExpiry(), step.lastChain) << step.what;
    EXPECT_EQ(series.TlsVersion(), step.version) << step.what;
  }
  // Only replies time the connect.
  EXPECT_EQ(series.Connect().Count(), 1u);
}

// The settings decide which histograms, counters and gauges a series has. Each case records the
// same full report, so a difference in the result can come only from the settings.
TEST(TargetSeries, OnlyThePhasesASeriesRunsHaveTheirSeries) {
  using vantick::engine::ProbePhase;
  const struct {
    std::string_view what;
    vantick::engine::PhaseSettings phases;
    // What the settings should switch on: the TLS series, the first-byte histogram, and the
    // counter for an unexpected reply. The last one needs an expected text; asking for the first
    // bytes alone does not bring it.
    bool tls, firstByte, unexpected;
  } cases[] = {
      {"no phases", {}, false, false, false},
      {"TLS", {true, false, std::nullopt}, true, false, false},
      {"the first bytes", {false, true, std::nullopt}, false, true, false},
      {"an expected text, which implies the first bytes", {false, false, "SSH-2.0"}, false, true, true},
  };
  for (const auto& c : cases) {
    const Labels labels = {{"target", "127.0.0.1:22"}};
    // The series gets its phases here once, and the report below claims that both of them ran.
    TargetSeries series(labels, TargetKind::Address, BucketsOf("1"), c.phases);
    // Whatever the report holds, a phase that the series does not run
    // leaves no trace.
    series.Record(PhaseReport(ProbeOutcome::Reply, 1ms, {vantick::engine::PhaseFailure::None, 1ms, 1ms,
                                                         Session("TLSv1.3", 2000, 1500)}),
                  kReplyTime);
    EXPECT_EQ(series.Phase(ProbePhase::Tls) != nullptr, c.tls) << c.what;
    EXPECT_EQ(series.Phase(ProbePhase::FirstByte) != nullptr, c.firstByte) << c.what;
    // Counts tells whether the series keeps a counter for the outcome at all, whereas Count gives
    // its value.
    EXPECT_EQ(series.Counts(WatchOutcome::TlsFailure), c.tls) << c.what;
    EXPECT_EQ(series.Counts(WatchOutcome::UnexpectedReply), c.unexpected) << c.what;
    // The report holds a session in every case, so the expiry and the version are missing only
    // because the series does not run TLS.
    EXPECT_EQ(series.EarliestCertExpiry().has_value(), c.tls) << c.what;
    EXPECT_EQ(series.TlsVersion().has_value(), c.tls) << c.what;
    std::string total;
    series.AppendProbesTotal(total);
    // The probe was a reply, so the line for a TLS failure, where there is one, stands at 0: the
    // counters a series keeps are written from the start and not just after their first event.
    EXPECT_EQ(total.find("tls_failure") != std::string::npos, c.tls) << total;
    EXPECT_EQ(total.find("unexpected_reply") != std::string::npos, c.unexpected) << total;
    const TargetSeries* const one[] = {&series};
    std::string families;
    AppendTargetFamilies(families, one);
    // One family serves both phases, told apart by a label, so either phase alone is enough to
    // bring it in.
    EXPECT_EQ(families.find("vantick_phase_duration_seconds") != std::string::npos, c.tls || c.firstByte)
        << families;
    EXPECT_EQ(families.find("phase=\"tls\"") != std::string::npos, c.tls) << families;
    EXPECT_EQ(families.find("phase=\"first_byte\"") != std::string::npos, c.firstByte) << families;
    // The prefix matches both certificate families, the one for the sent certificates and the one
    // for the verified chain.
    EXPECT_EQ(families.find("vantick_ssl_") != std::string::npos, c.tls) << families;
    EXPECT_EQ(families.find("vantick_tls_version_info") != std::string::npos, c.tls) << families;
  }
}

// Writes two series with different phases into one text. This shows how their families are merged,
// where the phase label goes between the target's labels and le, and which lines are left out for
// each.
TEST(TargetSeries, PhaseSeriesAreWrittenLineByLine) {
  const Labels tlsLabels = {{"target", "localhost:443"}, {"address", "::1"}, {"team", "w"}};
  const Labels greeterLabels = {{"target", "127.0.0.1:22"}};
  // This series runs TLS and expects no text; the next one expects a text and runs no TLS. So each
  // lacks one outcome that the other has.
  TargetSeries tls(tlsLabels, TargetKind::Address, BucketsOf("0.001"), {true, false, std::nullopt});
  TargetSeries greeter(greeterLabels, TargetKind::Address, BucketsOf("0.001"), {false, true, "SSH-2.0"});
  // The handshake took 2.5 ms, above the only bound of 1 ms, so its bucket stays at 0 and +Inf has
  // 1. The connect of 0.3 ms falls below the bound.
  tls.Record(PhaseReport(ProbeOutcome::Reply, 300us, {vantick::engine::PhaseFailure::None, 2500us, std::nullopt,
                                                      Session("TLSv1.3", 1'800'000'000, 1'790'000'000)}),
             kReplyTime);
  // This failure replaces both expiry values with 1700000123, as there is no verified chain to
  // read the second from. It also turns the success to 0, but leaves the time of the last reply
  // and the TLS version alone.
  tls.Record(PhaseReport(ProbeOutcome::Error, 300us, {vantick::engine::PhaseFailure::TlsFailure, std::nullopt,
                                                      std::nullopt, Session("", 1'700'000'123, std::nullopt)}),
             kReplyTime + 1s);
  // The first bytes came after 0.7 ms and are timed although they were not the expected ones. The
  // connect of 0.1 ms is not, because the probe was no reply.
  greeter.Record(PhaseReport(ProbeOutcome::Error, 100us,
                             {vantick::engine::PhaseFailure::UnexpectedReply, std::nullopt, 700us, std::nullopt}),
                 kReplyTime);

  std::string total;
  tls.AppendProbesTotal(total);
  // Appending to the same string gives the second target's samples right after the first one's, as
  // in a scrape.
  greeter.AppendProbesTotal(total);
  const std::string tlsOf = R"(vantick_probes_total{target="localhost:443",address="::1",team="w",outcome=)";
  const std::string greeterOf = R"(vantick_probes_total{target="127.0.0.1:22",outcome=)";
  // The outcome of a phase stands between error and refused_by_allow_list. Each target has seven
  // lines: six that both share and the one its own settings add. Counters at 0 are written too.
  ExpectLines(total, {
                         tlsOf + R"("reply"} 1)",
                         tlsOf + R"("no_response"} 0)",
                         tlsOf + R"("timeout"} 0)",
                         tlsOf + R"("error"} 0)",
                         tlsOf + R"("tls_failure"} 1)",
                         tlsOf + R"("refused_by_allow_list"} 0)",
                         tlsOf + R"("skipped"} 0)",
                         greeterOf + R"("reply"} 0)",
                         greeterOf + R"("no_response"} 0)",
                         greeterOf + R"("timeout"} 0)",
                         greeterOf + R"("error"} 0)",
                         greeterOf + R"("unexpected_reply"} 1)",
                         greeterOf + R"("refused_by_allow_list"} 0)",
                         greeterOf + R"("skipped"} 0)",
                     });

  const TargetSeries* const both[] = {&tls, &greeter};
  std::string families;
  AppendTargetFamilies(families, both);
  const std::string tlsLabelText = R"(target="localhost:443",address="::1",team="w")";
  const std::string greeterLabelText = R"(target="127.0.0.1:22")";
  // A family is written once for both series, with its samples in the order of the array. The
  // second target never replied and did no TLS, so it has no line for the last reply, the expiries
  // or the version. No report told its retransmits, so that family is missing altogether.
  ExpectLines(families,
              {
                  "# HELP vantick_connect_duration_seconds How long the TCP handshakes of the target's replies took",
                  "# TYPE vantick_connect_duration_seconds histogram",
                  "vantick_connect_duration_seconds_bucket{" + tlsLabelText + R"(,le="0.001"} 1)",
                  "vantick_connect_duration_seconds_bucket{" + tlsLabelText + R"(,le="+Inf"} 1)",
                  "vantick_connect_duration_seconds_sum{" + tlsLabelText + "} 0.0003",
                  "vantick_connect_duration_seconds_count{" + tlsLabelText + "} 1",
                  "vantick_connect_duration_seconds_bucket{" + greeterLabelText + R"(,le="0.001"} 0)",
                  "vantick_connect_duration_seconds_bucket{" + greeterLabelText + R"(,le="+Inf"} 0)",
                  "vantick_connect_duration_seconds_sum{" + greeterLabelText + "} 0",
                  "vantick_connect_duration_seconds_count{" + greeterLabelText + "} 0",
                  "# HELP vantick_phase_duration_seconds How long the phases after the connect took (the TLS "
                  "handshake, and from then to the first bytes), each phase of the target's probes that ran to its "
                  "end",
                  "# TYPE vantick_phase_duration_seconds histogram",
                  "vantick_phase_duration_seconds_bucket{" + tlsLabelText + R"(,phase="tls",le="0.001"} 0)",
                  "vantick_phase_duration_seconds_bucket{" + tlsLabelText + R"(,phase="tls",le="+Inf"} 1)",
                  "vantick_phase_duration_seconds_sum{" + tlsLabelText + R"(,phase="tls"} 0.0025)",
                  "vantick_phase_duration_seconds_count{" + tlsLabelText + R"(,phase="tls"} 1)",
                  "vantick_phase_duration_seconds_bucket{" + greeterLabelText + R"(,phase="first_byte",le="0.001"} 1)",
                  "vantick_phase_duration_seconds_bucket{" + greeterLabelText + R"(,phase="first_byte",le="+Inf"} 1)",
                  "vantick_phase_duration_seconds_sum{" + greeterLabelText + R"(,phase="first_byte"} 0.0007)",
                  "vantick_phase_duration_seconds_count{" + greeterLabelText + R"(,phase="first_byte"} 1)",
                  "# HELP vantick_probe_success Whether the target's last ended probe got a reply",
                  "# TYPE vantick_probe_success gauge",
                  "vantick_probe_success{" + tlsLabelText + "} 0",
                  "vantick_probe_success{" + greeterLabelText + "} 0",
                  "# HELP vantick_last_reply_timestamp_seconds When the target last replied, in seconds since the "
                  "Unix epoch",
                  "# TYPE vantick_last_reply_timestamp_seconds gauge",
                  "vantick_last_reply_timestamp_seconds{" + tlsLabelText + "} 1700000000.25",
                  "# HELP vantick_ssl_earliest_cert_expiry_timestamp_seconds The earliest notAfter of the "
                  "certificates the target sent in its last handshake that got them, in seconds since the Unix epoch",
                  "# TYPE vantick_ssl_earliest_cert_expiry_timestamp_seconds gauge",
                  "vantick_ssl_earliest_cert_expiry_timestamp_seconds{" + tlsLabelText + "} 1700000123",
                  "# HELP vantick_ssl_last_chain_expiry_timestamp_seconds The earliest notAfter of the verified "
                  "chain of that handshake, up to its trusted authority (of the chain as sent when it did not "
                  "verify), in seconds since the Unix epoch",
                  "# TYPE vantick_ssl_last_chain_expiry_timestamp_seconds gauge",
                  "vantick_ssl_last_chain_expiry_timestamp_seconds{" + tlsLabelText + "} 1700000123",
                  "# HELP vantick_tls_version_info The TLS version of the target's last handshake that succeeded",
                  "# TYPE vantick_tls_version_info gauge",
                  "vantick_tls_version_info{" + tlsLabelText + R"(,version="TLS 1.3"} 1)",
              });
}

// A scrape as the server puts it together: the probes counter's head, its
// samples of every series, then the other families.
std::string Scrape(const std::vector<const TargetSeries*>& series) {
  // The order matters: the text format wants all samples of a family in one group behind its HELP
  // and TYPE lines, so the counter's samples must be complete before the other families begin.
  std::string text;
  text.append("# HELP ").append(kProbesTotalName).append(" ").append(kProbesTotalHelp).append("\n");
  text.append("# TYPE ").append(kProbesTotalName).append(" counter\n");
  // /probe's own samples, without a target label, share the family.
  for (const ProbeOutcome outcome : kProbeOutcomes) {
    // They carry no target label, so they cannot collide with the samples that the series add for
    // the same outcomes.
    text.append(kProbesTotalName).append("{outcome=\"").append(OutcomeName(outcome)).append("\"} 0\n");
  }
  // The head is written above just once, however many series follow; a second head for the same
  // family would be an error to promtool.
  for (const TargetSeries* target : series) target->AppendProbesTotal(text);
  AppendTargetFamilies(text, series);
  return text;
}

// Builds a scrape from four unlike targets, reads single values back from it and then has promtool
// judge the whole text. The values are checked first, so they are tested even where promtool is
// not at hand.
TEST(TargetSeries, AScrapeOfSeveralTargetsPassesPromtool) {
  // The path comes from the build as a macro and may be empty, which is why it is looked at before
  // it is used.
  const std::filesystem::path promtool = LINT_PROMTOOL_BINARY;
  const auto buckets = std::make_shared<const DurationBuckets>(DurationBuckets::Default());
  const Labels webLabels = {{"target", "127.0.0.1:80"}, {"group", "web"}};
  // The note holds a backslash, quotes and a newline, the three characters that a label value must
  // escape. A newline written as it is would split the sample over two lines.
  const Labels dbLabels = {{"target", "localhost:5432"}, {"group", "db"}, {"note", "back\\slash \"quoted\"\nnext"}};
  const Labels idleLabels = {{"target", "[::1]:9"}};
  TargetSeries web(webLabels, TargetKind::Address, buckets);
  TargetSeries db(dbLabels, TargetKind::Name, buckets);
  TargetSeries idle(idleLabels, TargetKind::Address, buckets);
  // A TLS group that also expects a greeting, one of its name's addresses.
  const Labels mailLabels = {{"target", "mail.local:465"}, {"address", "::1"}, {"group", "mail"}};
  // With all three settings given, this series keeps the counters for both phase failures and a
  // histogram for each phase.
  TargetSeries mail(mailLabels, TargetKind::Address, buckets, {true, true, "220 "});

  // Chosen for the edges of the default buckets and for exactness: 25 us and 13.1072 s lie on
  // bounds, 14 s lies above the latter, and the single nanosecond would be lost by a sum that is
  // rounded.
  const nanoseconds webReplies[] = {1ns, 1ms, 2s, 25us, 13107200us, 14s};
  for (const nanoseconds connect : webReplies) {
    web.Record(Report(ProbeOutcome::Reply, "127.0.0.1", 0ns, connect, 1u), kReplyTime);
  }
  // A time-out adds its 4 retransmits but neither a connect time nor a reply.
  web.Record(Report(ProbeOutcome::Timeout, "127.0.0.1", 0ns, 1s, 4u), kReplyTime + 1s);
  db.Record(Report(ProbeOutcome::Reply, "::1", 120us, 80us), kReplyTime);
  // The lookup failed after 7 ms and is timed all the same, with the 120 us of the reply before
  // it.
  db.Record(Report(ProbeOutcome::Error, "", 7ms, 0ns), kReplyTime + 1s);
  // The refusal is this target's last ended probe, so it decides that the success is 0, although
  // the first probe got a reply.
  db.Record(ForbiddenAddress{"192.0.2.1"}, kReplyTime + 2s);
  idle.CountSkip();
  mail.Record(PhaseReport(ProbeOutcome::Reply, 90us, {vantick::engine::PhaseFailure::None, 1200us, 300us,
                                                      Session("TLSv1.3", 1'790'000'000, 1'780'000'000)}),
              kReplyTime);
  mail.Record(PhaseReport(ProbeOutcome::Error, 90us, {vantick::engine::PhaseFailure::UnexpectedReply, 1100us, 200us,
                                                      Session("TLSv1.3", 1'790'000'000, 1'780'000'000)}),
              kReplyTime + 1s);
  // The last probe fails in TLS: it adds no phase time, but its certificate's date becomes the one
  // that the gauge shows.
  mail.Record(PhaseReport(ProbeOutcome::Error, 90us, {vantick::engine::PhaseFailure::TlsFailure, std::nullopt,
                                                      std::nullopt, Session("", 1'690'000'000, std::nullopt)}),
              kReplyTime + 2s);

  const std::string text = Scrape({&web, &db, &idle, &mail});

  // The counts and the exact sums, as a scraper reads them.
  EXPECT_EQ(SampleValue(text, R"(vantick_connect_duration_seconds_count{target="127.0.0.1:80",group="web"})"),
            std::to_string(web.Count(WatchOutcome::Reply)));
  // The six replies added up without loss: 0.000000001 + 0.001 + 2 + 0.000025 + 13.1072 + 14.
  EXPECT_EQ(SampleValue(text, R"(vantick_connect_duration_seconds_sum{target="127.0.0.1:80",group="web"})"),
            "29.108225001");
  const std::string webBucket = R"(vantick_connect_duration_seconds_bucket{target="127.0.0.1:80",group="web",le=)";
  // The +Inf bucket holds all six replies, including the one of 14 s that the next bucket leaves
  // out.
  EXPECT_EQ(SampleValue(text, webBucket + R"("+Inf"})"), "6");
  // Includes the reply of exactly 13.1072 s, so five of the six are at or below this bound.
  EXPECT_EQ(SampleValue(text, webBucket + R"("13.1072"})"), "5");
  // Counts 1 ns and 25 us, the latter because it equals the bound. The bound is looked up in
  // exponent form, as the bucket label writes it.
  EXPECT_EQ(SampleValue(text, webBucket + R"("2.5e-05"})"), "2");
  // A raw string, so the backslashes stand here as they do in the scrape: the label's newline is a
  // backslash and an n.
  const std::string dbLabelText = R"(target="localhost:5432",group="db",note="back\\slash \"quoted\"\nnext")";
  EXPECT_EQ(SampleValue(text, "vantick_connect_duration_seconds_count{" + dbLabelText + "}"), "1");
  // Sums are written in plain decimals, even small ones, unlike the bounds in the le labels.
  EXPECT_EQ(SampleValue(text, "vantick_connect_duration_seconds_sum{" + dbLabelText + "}"), "0.00008");
  // 120 us and 7 ms make 7.12 ms; the refused address adds nothing.
  EXPECT_EQ(SampleValue(text, "vantick_lookup_duration_seconds_sum{" + dbLabelText + "}"), "0.00712");
  EXPECT_EQ(SampleValue(text, "vantick_probe_success{" + dbLabelText + "}"), "0");
  // Six replies with one retransmit each and a time-out with four.
  EXPECT_EQ(SampleValue(text, R"(vantick_syn_retransmits_total{target="127.0.0.1:80",group="web"})"), "10");
  EXPECT_EQ(SampleValue(text, R"(vantick_probes_total{target="[::1]:9",outcome="skipped"})"), "1");
  const std::string mailLabelText = R"(target="mail.local:465",address="::1",group="mail")";
  EXPECT_EQ(SampleValue(text, "vantick_phase_duration_seconds_count{" + mailLabelText + R"(,phase="tls"})"), "2");
  // The reply waited 300 us and the unexpected reply 200 us for the first bytes; the TLS failure
  // never came that far.
  EXPECT_EQ(SampleValue(text, "vantick_phase_duration_seconds_sum{" + mailLabelText + R"(,phase="first_byte"})"),
            "0.0005");
  EXPECT_EQ(SampleValue(text, "vantick_probes_total{" + mailLabelText + R"(,outcome="unexpected_reply"})"), "1");
  EXPECT_EQ(SampleValue(text, "vantick_probes_total{" + mailLabelText + R"(,outcome="tls_failure"})"), "1");
  // The date comes from the failed handshake, which was the last one to get certificates.
  EXPECT_EQ(SampleValue(text, "vantick_ssl_earliest_cert_expiry_timestamp_seconds{" + mailLabelText + "}"),
            "1690000000");
  // The version is a label and the value is always 1, so the lookup finds it only if the failed
  // handshake did not replace the version.
  EXPECT_EQ(SampleValue(text, "vantick_tls_version_info{" + mailLabelText + R"(,version="TLS 1.3"})"), "1");

  // GTEST_SKIP leaves the test function at once, so neither a file is written nor a process
  // started. Expectations that failed above still count as failures.
  if (promtool.empty() || !std::filesystem::exists(promtool)) {
    GTEST_SKIP() << "no promtool that this build's tests can run (Debian's prometheus package has it; a cross "
                    "build's tests cannot hand it a file): the text was not linted";
  }
  // Named after the clock, so that two runs side by side use two files.
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) /
      ("vantick-target-series-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".txt");
  {
    // Binary mode keeps the newlines as they are. The block closes the stream, and with it writes
    // out what is still buffered, before the shell opens the file.
    std::ofstream out(file, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << file;
  }
  vantick::testing::ProcessOptions options;
  // promtool reads the metrics from its standard input only.
  options.arguments = {"-c", "exec \"$0\" check metrics < \"$1\"", promtool.string(), file.string()};
  // With sh -c, the first argument after the command becomes $0 and the next one $1, here promtool
  // and the file. Quoting both keeps paths with spaces whole, and exec lets promtool take the
  // shell's place, so the exit code is its own.
  const vantick::testing::ProcessResult result = vantick::testing::RunProcess("/bin/sh", options);
  // Removed before the result is judged, so the file does not stay behind when the lint fails.
  std::filesystem::remove(file);
  // Comparing with an optional makes a process without an exit code fail as well. The message
  // carries promtool's output and the text, since the file is gone by then.
  EXPECT_EQ(result.exitCode, std::optional<int>(0)) << result.Describe() << "\n" << result.output << result.errorOutput
                                                    << "\n" << text;
}

}  // namespace
