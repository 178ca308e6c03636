// What the continuous prober keeps of each target between scrapes: counts
// of outcomes, the connect and lookup histograms, the last success and
// reply, the SYNs sent again; and their text on /metrics.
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

// The outcomes the continuous prober counts: the probe's four, plus an
// address the allow-list refused (not probed) and a start skipped because
// the previous probe had not ended.
enum class WatchOutcome { Reply, NoResponse, Timeout, Error, RefusedByAllowList, Skipped };
inline constexpr WatchOutcome kWatchOutcomes[] = {WatchOutcome::Reply,  WatchOutcome::NoResponse,
                                                  WatchOutcome::Timeout, WatchOutcome::Error,
                                                  WatchOutcome::RefusedByAllowList,
                                                  WatchOutcome::Skipped};

// "reply", "no_response", "timeout", "error", "refused_by_allow_list",
// "skipped": the probe's four as OutcomeName writes them.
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
  // group's labels (already checked); escaped here, once.
  TargetSeries(std::span<const std::pair<std::string, std::string>> labels, TargetKind kind,
               std::shared_ptr<const DurationBuckets> buckets);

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
  // Whether the last ended probe got a reply; none before the first end.
  std::optional<bool> LastSuccess() const { return lastSuccess_; }
  std::optional<std::chrono::system_clock::time_point> LastReply() const { return lastReply_; }
  // The SYNs sent again, summed; none until the system has told once.
  std::optional<std::uint64_t> SynRetransmits() const { return synRetransmits_; }
  // The escaped labels, as the samples carry them.
  const std::string& LabelText() const { return labelText_; }

  // Samples only (no HELP/TYPE): vantick_probes_total{LABELS,outcome="..."}
  // for all six outcomes.
  void AppendProbesTotal(std::string& out) const;

 private:
  std::string labelText_;
  std::array<std::uint64_t, std::size(kWatchOutcomes)> counts_{};
  DurationHistogram connect_;
  std::optional<DurationHistogram> lookup_;
  std::optional<bool> lastSuccess_;
  std::optional<std::chrono::system_clock::time_point> lastReply_;
  std::optional<std::uint64_t> synRetransmits_;
};

// Every per-target family except vantick_probes_total, each once with its
// # HELP and # TYPE, then its samples for every series in order:
//   vantick_connect_duration_seconds (histogram, every series),
//   vantick_lookup_duration_seconds (histogram, name series only; the
//     family is left out when there is none),
//   vantick_probe_success (gauge, series with at least one ended probe),
//   vantick_last_reply_timestamp_seconds (gauge, unix seconds, series with
//     at least one reply),
//   vantick_syn_retransmits_total (counter, series where the system told at
//     least once).
// A family without samples is left out whole: a # TYPE with no sample says
// nothing to a scraper.
// The text is appended to `out`. Ten thousand targets make tens of
// megabytes, and writing them into a fresh string costs far more in page
// faults than the formatting does: a caller that scrapes often keeps its
// string (cleared) from one scrape to the next.
void AppendTargetFamilies(std::string& out, std::span<const TargetSeries* const> series);

}  // namespace vantick::serve
