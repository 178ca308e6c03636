/*
 * Turns probe records and run statistics into the text that users read. ProbeLineText picks a base
 * line by outcome, then wraps it in steps: phase times and TLS session for a reply, the SYN count,
 * and last the timestamp. Each step takes the line so far as an argument of its own text, so the
 * order of the steps decides the nesting. SummaryLines builds its list from ProbeStatistics and
 * leaves out the sections that have nothing to tell. Durations arrive in nanoseconds and are shown
 * in milliseconds, except the run's length, which is in seconds.
 */
#include "ProbeText.h"

#include <cmath>
#include <cstdio>

#include "ToolTexts.h"
#include "ProbeLoop.h"
#include "Rtl/RtlFormat.h"

namespace vantick::cli {

namespace {

using std::chrono::microseconds;

// The format must take exactly one double. Text beyond 63 characters is cut off.
std::string Printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

long long Signed(std::uint64_t count) { return static_cast<long long>(count); }

// A phase's time as the reply line gives the connect's: whole milliseconds,
// or three decimals with -u.
std::string PhaseTimeText(std::chrono::nanoseconds time, const ProbeLineStyle& style) {
  if (style.microseconds) return MillisecondsText(static_cast<double>(time.count()));
  return Printed("%03.0f", std::floor(static_cast<double>(time.count()) / 1e6));
}

// The reply line with the phases' times, and on the first probe the TLS
// version and the certificate's expiry.
std::string WithPhases(std::string line, const ProbeRecord& record, const ProbeLineStyle& style) {
  const ProbeResult& result = record.result;
  // The line so far goes into the next text as an argument, so a phase that did not run leaves the
  // line as it was.
  if (result.tlsTime) line = FormatText(texts::RSProbeTlsTime, {line, PhaseTimeText(*result.tlsTime, style)});
  if (result.firstByteTime) {
    line = FormatText(texts::RSProbeFirstByteTime, {line, PhaseTimeText(*result.firstByteTime, style)});
  }
  // Only probe 1 shows the session, and this function runs only for replies: when probe 1 fails,
  // no later probe line shows it, and it appears in the summary alone.
  if (record.sequence == 1 && result.tls && result.tls->notAfter) {
    const std::string notVerified =
        result.tls->verifyError.empty() ? std::string()
                                        : FormatText(texts::RSProbeTlsNotVerified, {result.tls->verifyError});
    line = FormatText(texts::RSProbeTlsSession, {line, result.tls->protocol, IsoSecondsText(*result.tls->notAfter),
                                                 static_cast<long long>(result.certDaysLeft.value_or(0)), notVerified});
  }
  return line;
}

void AddPhaseLines(std::vector<std::string>& lines, std::string_view name, const PhaseTimes& times) {
  // A phase that never ran gives no lines, which also keeps the percentile calls below away from
  // an empty histogram.
  if (times.moments.Count() == 0) return;
  lines.push_back(FormatText(texts::RSSummaryPhase,
                             {name, MillisecondsText(times.moments.Min()), MillisecondsText(times.moments.Mean()),
                              MillisecondsText(times.moments.Max()),
                              MillisecondsText(times.moments.StandardDeviation())}));
  lines.push_back(FormatText(texts::RSSummaryPhasePercentiles,
                             {name, MillisecondsText(times.histogram.ValueAtPercentile(50)),
                              MillisecondsText(times.histogram.ValueAtPercentile(90)),
                              MillisecondsText(times.histogram.ValueAtPercentile(99))}));
}

}  // namespace

std::string MillisecondsText(double nanoseconds) {
  // Rounded to the microsecond first, so that the text is the one a
  // reader would get from rounding the exact time.
  return Printed("%.3f", std::round(nanoseconds / 1000) / 1000);
}

std::string EpochTimestampText(std::chrono::system_clock::time_point time) {
  // Digits below the microsecond are cut off, not rounded, so the text never runs ahead of the
  // clock time.
  const std::int64_t us = std::chrono::floor<microseconds>(time.time_since_epoch()).count();
  const std::int64_t seconds = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(seconds),
                static_cast<long long>(us - seconds * 1'000'000));
  return text;
}

std::string IsoTimestampText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // The time is cut to microseconds first. The day is then split off with floor, which rounds
  // toward the past, so what remains lies between 0 and 24 hours even before 1970: one microsecond
  // before the epoch is the last day of 1969 at 23:59:59.999999.
  const auto us = floor<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{us - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text;
}

std::string IsoSecondsText(std::int64_t epochSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(epochSeconds)};
  // As in IsoTimestampText, floor keeps the time of day from going negative: -1 falls on the day
  // before the epoch, at 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// Three significant digits are tried first: 1 failure in 3 gives "33.3". They do not serve for
// 99.96, which %.3g turns into "100", nor for 0.00001, which it writes as "1e-05"; such shares go
// on to the loop, which gives "99.96" and "0.00001".
std::string PercentText(double percent) {
  if (percent <= 0) return "0";
  if (percent >= 100) return "100";
  const std::string short3 = Printed("%.3g", percent);
  if (short3 != "100" && short3.find('e') == std::string::npos) return short3;
  // Very near 0 or 100: as many decimals as it takes to tell it from them.
  for (int decimals = 1; decimals <= 15; ++decimals) {
    char format[16];
    std::snprintf(format, sizeof format, "%%.%df", decimals);
    std::string text = Printed(format, percent);
    // A try that still reads as 0 or 100 is passed over: 99.96 gives "100.0" with one decimal and
    // "99.96" with two.
    if (text.find_first_not_of("0.") == std::string::npos || text.starts_with("100")) continue;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
  }
  // Reached only when even 15 decimals do not tell the share from 0 or 100; the short form is then
  // returned as it is.
  return short3;
}

std::string ProbeLineText(const ProbeRecord& record, std::string_view host, std::uint16_t port,
                          const ProbeLineStyle& style) {
  const ProbeResult& result = record.result;
  std::string line;
  switch (result.outcome) {
    case ProbeOutcome::Reply:
      line = style.microseconds
                 ? FormatText(texts::RSProbeReplyMicro,
                              {host, static_cast<unsigned>(port),
                               MillisecondsText(static_cast<double>(result.connectTime.count()))})
                 : ReplyLine(host, port, result.connectTime);
      line = WithPhases(std::move(line), record, style);
      break;
    case ProbeOutcome::NoResponse: line = NoResponseLine(style.connectTimeoutMs); break;
    case ProbeOutcome::Timeout:
    case ProbeOutcome::Error: line = result.message; break;
  }
  // The usual cause of a reply near 1 s or 3 s, and of many a time-out: a
  // lost SYN, which only the kernel saw.
  if (result.SynRetransmitted() &&
      (result.outcome == ProbeOutcome::Reply || result.outcome == ProbeOutcome::Timeout)) {
    // synRetransmits counts only the repeats, so 2 of them are shown as 3. Lines of the other
    // outcomes stay unchanged, although ProbeStatistics counts their repeats too.
    line = FormatText(texts::RSProbeSynSent, {line, static_cast<long long>(*result.synRetransmits) + 1});
  }
  if (!style.timestamps) return line;
  // Wrapped last, so one timestamp goes with the whole text, even a message of two lines.
  return FormatText(texts::RSProbeTimestamp, {EpochTimestampText(record.started), line});
}

std::vector<std::string> SummaryLines(const ProbeStatistics& statistics, std::string_view host,
                                      std::uint16_t port, std::chrono::nanoseconds elapsed) {
  std::vector<std::string> lines;
  lines.push_back(FormatText(texts::RSSummaryHeader, {host, static_cast<unsigned>(port)}));
  lines.push_back(FormatText(texts::RSSummaryCounts,
                             {Signed(statistics.Probes()), Signed(statistics.Replies()), Signed(statistics.Failed()),
                              PercentText(statistics.FailedPercent()),
                              Printed("%.2f", std::chrono::duration<double>(elapsed).count())}));
  if (statistics.Failed() > 0) {
    lines.push_back(FormatText(texts::RSSummaryFailures, {Signed(statistics.NoResponses()),
                                                          Signed(statistics.Timeouts()), Signed(statistics.Errors())}));
  }
  // ConnectPercentile requires at least one reply, so this guard must stay around the percentile
  // line.
  if (statistics.Replies() > 0) {
    const RunningMoments& moments = statistics.ConnectMoments();
    lines.push_back(FormatText(texts::RSSummaryConnect,
                               {MillisecondsText(moments.Min()), MillisecondsText(moments.Mean()),
                                MillisecondsText(moments.Max()), MillisecondsText(moments.StandardDeviation())}));
    lines.push_back(FormatText(texts::RSSummaryPercentiles, {MillisecondsText(statistics.ConnectPercentile(50)),
                                                             MillisecondsText(statistics.ConnectPercentile(90)),
                                                             MillisecondsText(statistics.ConnectPercentile(99))}));
  }
  AddPhaseLines(lines, "tls", statistics.TlsTimes());
  AddPhaseLines(lines, "first byte", statistics.FirstByteTimes());
  // The session is that of the last reply that had one, so a certificate replaced during the run
  // shows its new expiry here. Without an expiry date the whole line is left out.
  if (const auto& reply = statistics.LastTlsReply(); reply && reply->tls && reply->tls->notAfter) {
    lines.push_back(FormatText(texts::RSSummaryTlsSession,
                               {reply->tls->protocol, reply->tls->cipher, reply->tls->subject, reply->tls->issuer,
                                IsoSecondsText(*reply->tls->notAfter),
                                static_cast<long long>(reply->certDaysLeft.value_or(0))}));
  }
  if (statistics.SynRetransmitted() > 0) {
    lines.push_back(FormatText(texts::RSSummarySynRetransmitted, {Signed(statistics.SynRetransmitted())}));
  }
  return lines;
}

std::string OneLineText(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last character substr gives just that one, so the comparison fails without reading
    // past the end. A CR or LF on its own is copied unchanged: "a\r\nb" becomes "a b", while
    // "a\nb" stays as it is.
    if (text.substr(i, 2) == "\r\n") {
      line.push_back(' ');
      ++i;
    } else {
      line.push_back(text[i]);
    }
  }
  return line;
}

}  // namespace vantick::cli
