// Watching one target through an outage, on top of its probe lines: the
// changes of state (--changes), the changes of its address (-r), and what
// the summary gains (the outage figures, the count of address changes, the
// histogram of reply times). One per target: the driver hands it each probe
// and writes what it gives back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OutageTracker.h"
#include "ProbeEnvironment.h"
#include "ProbeResult.h"
#include "ProbeStatistics.h"

namespace vantick::cli {

struct TargetWatchSettings {
  // The host as typed and the port, as the probe lines show them.
  std::string host;
  std::uint16_t port = 0;
  // Put before each text line of the target's changes; empty when there is
  // one target. Where several are probed, the target as typed and a blank.
  std::string linePrefix;
  bool jsonLines = false;
  // No lines for the probes: the summary alone.
  bool quiet = false;
  bool changesOnly = false;
  bool resolveEveryProbe = false;
  bool histogram = false;
  std::int32_t connectTimeoutMs = engine::kDefaultConnectTimeoutMs;
};

// The failure of a probe on one line: a socket error's two lines joined by a
// blank, "Not response with timeout=<ms>" for a peer that had closed.
std::string FailureText(const ProbeResult& result, std::int32_t connectTimeoutMs);

// "[<time>] up", "[<time>] down: <failure>",
// "[<time>] up after <s> s down, <n> probes failed"; the time in ISO 8601 UTC.
std::string ChangeLineText(const StateChange& change, std::int32_t connectTimeoutMs);
// {"type":"change","time":..,"host":..,"port":..,"state":"up"|"down",
//  "first":true|false, then for "down" "outcome", "error_code" (an error)
//  and "message"; for "up" after "down" "down_s" and "failed_probes"}.
std::string ChangeJsonLine(const StateChange& change, std::string_view host, std::uint16_t port);

// "[<time>] address changed from <old> to <new>".
std::string AddressChangeLineText(const AddressChange& change);
// {"type":"address_change","time":..,"host":..,"port":..,"old_address":..,
//  "new_address":..}.
std::string AddressChangeJsonLine(const AddressChange& change, std::string_view host, std::uint16_t port);

// "outages: <n>, longest <s> s, total <s> s, last reply at <time>".
std::string OutageSummaryText(const OutageFigures& figures);

class TargetWatch {
 public:
  explicit TargetWatch(TargetWatchSettings settings) : settings_(std::move(settings)) {}

  // Whether each probe gets its own line (not with --changes).
  bool ShowsProbeLines() const { return !settings_.quiet && !settings_.changesOnly; }

  // One probe, in the order they ran; `started` is its start on the
  // monotonic clock. Gives the lines it adds after the probe's own line:
  // a changed address (with -r), then a change of state (with --changes).
  std::vector<std::string> Probe(const ProbeRecord& record, ProbeClock::time_point started);

  // The text summary's lines after the connect times: the outage figures
  // when a probe failed after a reply, the address changes with -r, the
  // histogram with --histogram. `end` is the end of the run.
  std::vector<std::string> SummaryLines(const ProbeStatistics& statistics, ProbeClock::time_point end) const;

  // The same as the members of a JSON object ("outages", "longest_outage_s",
  // "total_outage_s", "last_reply", "outage_ongoing"; "address_changes";
  // "histogram": [{"from_ms","to_ms","count"}...]); "" when there are none.
  std::string SummaryJsonMembers(const ProbeStatistics& statistics, ProbeClock::time_point end) const;

 private:
  const TargetWatchSettings settings_;
  OutageTracker outages_;
  AddressWatch addresses_;
};

}  // namespace vantick::cli
