// What the continuous prober keeps of each target between scrapes: counts
// of outcomes, the connect and lookup histograms, the last success and
// reply, the SYNs sent again, and for a target with phases their histograms
// and its certificate's expiry; and their text on /metrics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "DurationHistogram.h"
#include "TargetProbe.h"

namespace vantick::serve {

// The outcomes the continuous prober counts: the probe's four, a failed TLS
// handshake or check and a first line without the expected text (errors
// that /probe counts as "error", told apart here as the tool's JSON tells
// them apart), an address the allow-list refused (not probed) and a start
// skipped because the previous probe had not ended.
enum class WatchOutcome {
  Reply,
  NoResponse,
  Timeout,
  Error,
  TlsFailure,
  UnexpectedReply,
  RefusedByAllowList,
  Skipped
};
inline constexpr WatchOutcome kWatchOutcomes[] = {WatchOutcome::Reply,      WatchOutcome::NoResponse,
                                                  WatchOutcome::Timeout,    WatchOutcome::Error,
                                                  WatchOutcome::TlsFailure, WatchOutcome::UnexpectedReply,
                                                  WatchOutcome::RefusedByAllowList,
                                                  WatchOutcome::Skipped};

// "reply", "no_response", "timeout", "error", "tls_failure",
// "unexpected_reply", "refused_by_allow_list", "skipped": the probe's four
// as OutcomeName writes them, the phases' failures as PhaseFailureName.
std::string_view WatchOutcomeName(WatchOutcome outcome);

// The counter of ended probes, by outcome. The server's exposition writes
// its # HELP and # TYPE once, for the samples of /probe (no target label)
// and those of every watched target (AppendProbesTotal).
inline constexpr std::string_view kProbesTotalName = "vantick_probes_total";
inline constexpr std::string_view kProbesTotalHelp =
    "Probes by outcome: those /probe answered (no target label), and those of each watched target";

// A name has a lookup histogram, an address none.
enum class TargetKind { Address, Name };

// One target's series. Not thread-safe: its owner serialises Record and the
// Append* calls.
class TargetSeries {
 public:
  // labels: ("target", the text as written in the file) first, then the
  // group's labels (already checked); escaped here, once. `phases`: what
  // the target's probes run after the connect; each of its phases gets a
  // histogram, TLS its certificate's series, and the outcomes that only the
  // phases give are counted (tls_failure with TLS, unexpected_reply with an
  // expected text).
  TargetSeries(std::span<const std::pair<std::string, std::string>> labels, TargetKind kind,
               std::shared_ptr<const DurationBuckets> buckets, const engine::PhaseSettings& phases = {});

  // A probe's end, `now` the wall-clock time of that end.
  // A ProbeReport counts its outcome and sets the success to reply or not;
  // a reply adds its connect time to the connect histogram and makes `now`
  // the last reply. Only a reply has a handshake worth timing: a time-out's
  // connect time is the limit, and a failure's is how fast it failed.
  // For a name, the lookup time goes to the lookup histogram when the
  // lookup ended, with an address or with a failure: the report then has an
  // address, or a lookup time above 0 (the time of a failed lookup is
  // measured; a report whose limit ran out while the name was still being
  // looked up has neither, and its time says nothing of the lookup).
  // The SYNs sent again are summed where the system tells.
  // With the phases: a failed handshake or check counts TlsFailure, a first
  // line without the text UnexpectedReply; each phase that ran to its end
  // adds its time to its histogram, whatever the outcome (a handshake that
  // completed before the first line disappointed took its time all the
  // same). A handshake that got the peer's certificates, also one whose
  // check failed, sets the expiry series; one that succeeded, the version.
  // Both stay until another handshake tells otherwise.
  // A ForbiddenAddress counts RefusedByAllowList, and the success is 0; it
  // carries no lookup time, so the lookup histogram misses that lookup.
  void Record(const TargetProbeResult& result, std::chrono::system_clock::time_point now);
  // A start skipped because the previous probe had not ended: counted,
  // nothing else changes (no probe ended).
  void CountSkip();

  std::uint64_t Count(WatchOutcome outcome) const { return counts_[static_cast<std::size_t>(outcome)]; }
  TargetKind Kind() const { return lookup_ ? TargetKind::Name : TargetKind::Address; }
  const DurationHistogram& Connect() const { return connect_; }
  // Only a name's series has one.
  const DurationHistogram* Lookup() const { return lookup_ ? &*lookup_ : nullptr; }
  // The histogram of a phase after the connect (Tls, FirstByte); only for
  // a series whose probes run it. Connect: the connect histogram.
  const DurationHistogram* Phase(engine::ProbePhase phase) const;
  // From the last handshake that got the peer's certificates, in seconds
  // since the epoch: the earliest notAfter of the chain as sent, and of the
  // verified chain (of the chain as sent when it did not verify).
  std::optional<std::int64_t> EarliestCertExpiry() const { return earliestCertExpiry_; }
  std::optional<std::int64_t> LastChainExpiry() const { return lastChainExpiry_; }
  // The last handshake's version that succeeded, as its label shows it
  // ("TLS 1.3").
  const std::optional<std::string>& TlsVersion() const { return tlsVersion_; }
  // Whether vantick_probes_total has a sample of `outcome` for this series.
  bool Counts(WatchOutcome outcome) const;
  // Whether the last ended probe got a reply; none before the first end.
  std::optional<bool> LastSuccess() const { return lastSuccess_; }
  std::optional<std::chrono::system_clock::time_point> LastReply() const { return lastReply_; }
  // The SYNs sent again, summed; none until the system has told once.
  std::optional<std::uint64_t> SynRetransmits() const { return synRetransmits_; }
  // The escaped labels, as the samples carry them.
  const std::string& LabelText() const { return labelText_; }

  // Samples only (no HELP/TYPE): vantick_probes_total{LABELS,outcome="..."}
  // for every outcome that Counts.
  void AppendProbesTotal(std::string& out) const;

 private:
  std::string labelText_;
  std::array<std::uint64_t, std::size(kWatchOutcomes)> counts_{};
  DurationHistogram connect_;
  std::optional<DurationHistogram> lookup_;
  std::optional<DurationHistogram> tls_;
  std::optional<DurationHistogram> firstByte_;
  bool expectsText_ = false;
  std::optional<std::int64_t> earliestCertExpiry_;
  std::optional<std::int64_t> lastChainExpiry_;
  std::optional<std::string> tlsVersion_;
  std::optional<bool> lastSuccess_;
  std::optional<std::chrono::system_clock::time_point> lastReply_;
  std::optional<std::uint64_t> synRetransmits_;
};

// Every per-target family except vantick_probes_total, each once with its
// # HELP and # TYPE, then its samples for every series in order:
//   vantick_connect_duration_seconds (histogram, every series),
//   vantick_lookup_duration_seconds (histogram, name series only; the
//     family is left out when there is none),
//   vantick_phase_duration_seconds{phase="tls|first_byte"} (histogram, for
//     each phase that a series' probes run),
//   vantick_probe_success (gauge, series with at least one ended probe),
//   vantick_last_reply_timestamp_seconds (gauge, unix seconds, series with
//     at least one reply),
//   vantick_syn_retransmits_total (counter, series where the system told at
//     least once),
//   vantick_ssl_earliest_cert_expiry_timestamp_seconds and
//     vantick_ssl_last_chain_expiry_timestamp_seconds (gauges, unix seconds,
//     TLS series once a handshake got the certificates),
//   vantick_tls_version_info{version} (gauge, 1, TLS series once a
//     handshake succeeded).
// A family without samples is left out whole: a # TYPE with no sample says
// nothing to a scraper.
// The text is appended to `out`. Ten thousand targets make tens of
// megabytes, and writing them into a fresh string costs far more in page
// faults than the formatting does: a caller that scrapes often keeps its
// string (cleared) from one scrape to the next.
void AppendTargetFamilies(std::string& out, std::span<const TargetSeries* const> series);

}  // namespace vantick::serve
