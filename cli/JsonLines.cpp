/*
 * Turns probe records and running statistics into JSON objects of one line each. ordered_json
 * keeps members in the order they are first assigned, so the order of statements here is the order
 * in the output. The builders fill a local object, leave out members that have no value or write
 * them as null, and hand the object to Line to be serialised. Milliseconds takes nanoseconds, so a
 * time in another unit must be scaled before it goes in.
 */
#include "JsonLines.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "ProbeText.h"

namespace vantick::cli {

namespace {

using nlohmann::ordered_json;

// Milliseconds to the microsecond, as a number.
double Milliseconds(double nanoseconds) { return std::round(nanoseconds / 1000) / 1000; }

std::string Line(const ordered_json& object) {
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// A socket error's two lines are one message; JSON readers expect "\n".
std::string JsonMessageText(std::string_view message) {
  std::string text;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Only the "\r" of a "\r\n" pair is dropped: "a\r\nb" becomes "a\nb", while a lone "\r" stays.
    // Testing i + 1 first keeps a "\r" at the very end from reading past the text.
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    text.push_back(message[i]);
  }
  return text;
}

std::string ProbeJsonLine(const ProbeRecord& record, std::string_view host, std::uint16_t port) {
  const ProbeResult& result = record.result;
  ordered_json object;
  object["type"] = "probe";
  object["seq"] = record.sequence;
  object["time"] = IsoTimestampText(record.started);
  object["host"] = std::string(host);
  object["port"] = port;
  if (!result.address.empty()) object["address"] = result.address;
  object["family"] = engine::FamilyNumber(result.family);
  // A phase failure's name takes the place of the outcome's. The tests below still look at
  // result.outcome itself, so connect_ms, error_code and message follow that and not the name
  // written here.
  object["outcome"] = result.phaseFailure != engine::PhaseFailure::None ? engine::PhaseFailureName(result.phaseFailure)
                                                                       : engine::OutcomeName(result.outcome);
  if (result.outcome == ProbeOutcome::Reply) {
    object["connect_ms"] = Milliseconds(static_cast<double>(result.connectTime.count()));
  }
  if (result.lookupTime) object["lookup_ms"] = Milliseconds(static_cast<double>(result.lookupTime->count()));
  if (result.outcome == ProbeOutcome::Error) {
    // An error without a code still gets the member, as null. Both branches are wrapped in
    // ordered_json because the conditional operator needs one common type.
    object["error_code"] = result.errorCode ? ordered_json(*result.errorCode) : ordered_json(nullptr);
  }
  if (result.outcome == ProbeOutcome::Error || result.outcome == ProbeOutcome::Timeout) {
    object["message"] = JsonMessageText(result.message);
  }
  if (result.tlsTime) object["tls_ms"] = Milliseconds(static_cast<double>(result.tlsTime->count()));
  if (result.tls) {
    const TIdTLSSessionInfo& tls = *result.tls;
    // Without a protocol the version, the cipher and the certificate members are left out
    // together; verify_error is written whenever there is session information, null when it has no
    // text.
    if (!tls.protocol.empty()) {
      object["tls_version"] = tls.protocol;
      object["cipher"] = tls.cipher;
      object["cert_subject"] = tls.subject;
      object["cert_issuer"] = tls.issuer;
      object["cert_not_after"] = tls.notAfter ? ordered_json(IsoSecondsText(*tls.notAfter)) : ordered_json(nullptr);
      object["cert_days_left"] = result.certDaysLeft ? ordered_json(*result.certDaysLeft) : ordered_json(nullptr);
    }
    object["verify_error"] = tls.verifyError.empty() ? ordered_json(nullptr) : ordered_json(tls.verifyError);
  }
  if (result.firstByteTime) object["first_byte_ms"] = Milliseconds(static_cast<double>(result.firstByteTime->count()));
  // Raw bytes: invalid UTF-8 becomes U+FFFD as the line is written.
  if (result.firstLine) object["first_line"] = *result.firstLine;
  if (result.synRetransmits) object["syn_retransmits"] = *result.synRetransmits;
  // Scaled by 1000 because the count is in microseconds: 250 becomes 250,000 ns and is written as
  // 0.25.
  if (result.kernelRtt) object["kernel_rtt_ms"] = Milliseconds(static_cast<double>(result.kernelRtt->count()) * 1000);
  return Line(object);
}

std::string SummaryJsonLine(const ProbeStatistics& statistics, std::string_view host, std::uint16_t port,
                            std::chrono::nanoseconds elapsed, std::string_view moreMembers,
                            std::optional<std::string_view> target) {
  ordered_json object;
  object["type"] = "summary";
  if (target) object["target"] = std::string(*target);
  object["host"] = std::string(host);
  object["port"] = port;
  object["probes"] = statistics.Probes();
  object["replies"] = statistics.Replies();
  object["no_response"] = statistics.NoResponses();
  object["timeouts"] = statistics.Timeouts();
  object["errors"] = statistics.Errors();
  object["failed"] = statistics.Failed();
  object["failed_percent"] = statistics.FailedPercent();
  // Rounds to whole milliseconds first and divides afterwards, which gives seconds with three
  // decimals: 1,234,567,890 ns is 1234.57 ms, then 1235, then 1.235.
  object["time_s"] = std::round(std::chrono::duration<double, std::milli>(elapsed).count()) / 1000;
  // Percentiles need at least one value, so a run without replies has no connect_ms member at all,
  // not one full of zeros.
  if (statistics.Replies() > 0) {
    const RunningMoments& moments = statistics.ConnectMoments();
    object["connect_ms"] = {
        {"min", Milliseconds(moments.Min())},
        {"avg", Milliseconds(moments.Mean())},
        {"max", Milliseconds(moments.Max())},
        {"mdev", Milliseconds(moments.StandardDeviation())},
        {"p50", Milliseconds(statistics.ConnectPercentile(50))},
        {"p90", Milliseconds(statistics.ConnectPercentile(90))},
        {"p99", Milliseconds(statistics.ConnectPercentile(99))},
    };
  }
  // Adds one phase's times in the same shape as connect_ms. A phase with no times adds nothing,
  // which also keeps the percentile calls away from an empty histogram.
  const auto phase = [&object](const char* name, const PhaseTimes& times) {
    if (times.moments.Count() == 0) return;
    object[name] = {
        {"min", Milliseconds(times.moments.Min())},
        {"avg", Milliseconds(times.moments.Mean())},
        {"max", Milliseconds(times.moments.Max())},
        {"mdev", Milliseconds(times.moments.StandardDeviation())},
        {"p50", Milliseconds(times.histogram.ValueAtPercentile(50))},
        {"p90", Milliseconds(times.histogram.ValueAtPercentile(90))},
        {"p99", Milliseconds(times.histogram.ValueAtPercentile(99))},
    };
  };
  phase("tls_ms", statistics.TlsTimes());
  phase("first_byte_ms", statistics.FirstByteTimes());
  // Tested from the outside in, so nothing absent is dereferenced. Without a known expiry all
  // three members are left out, unlike the probe line, which writes null for it.
  if (const auto& reply = statistics.LastTlsReply(); reply && reply->tls && reply->tls->notAfter) {
    object["tls_version"] = reply->tls->protocol;
    object["cert_not_after"] = IsoSecondsText(*reply->tls->notAfter);
    object["cert_days_left"] = reply->certDaysLeft.value_or(0);
  }
  if (statistics.SynRetransmitted() > 0) object["syn_retransmitted"] = statistics.SynRetransmitted();
  // The test for empty text is needed, since parse throws on it as on malformed JSON. The members
  // keep their own order at the end of the object, but one whose key is already there replaces
  // that value in place.
  if (!moreMembers.empty()) {
    const ordered_json more = ordered_json::parse(moreMembers);
    for (auto member = more.begin(); member != more.end(); ++member) object[member.key()] = member.value();
  }
  return Line(object);
}

std::string HappyEyeballsJsonLine(std::string_view target, const HappyEyeballsTally& tally) {
  ordered_json object;
  object["type"] = "happy_eyeballs";
  object["target"] = std::string(target);
  object["rounds"] = tally.Rounds();
  object["ipv6_used"] = tally.IPv6Used();
  object["ipv4_used"] = tally.IPv4Used();
  object["neither"] = tally.Neither();
  object["added_wait_ms"] = Milliseconds(static_cast<double>(tally.TotalAddedWait().count()));
  object["added_wait_avg_ms"] = Milliseconds(static_cast<double>(tally.AverageAddedWait().count()));
  return Line(object);
}

// The two target counts come from the caller because the statistics count probes, not targets.
std::string TotalsJsonLine(std::uint64_t targets, std::uint64_t targetsReplied, const ProbeStatistics& totals) {
  ordered_json object;
  object["type"] = "totals";
  object["targets"] = targets;
  object["targets_replied"] = targetsReplied;
  object["probes"] = totals.Probes();
  object["replies"] = totals.Replies();
  object["failed"] = totals.Failed();
  object["failed_percent"] = totals.FailedPercent();
  return Line(object);
}

}  // namespace vantick::cli
