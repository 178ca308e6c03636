// What watching a target through an outage needs: its changes of state (up,
// down) and its outage figures, and the changes of the address its name
// resolves to. Pure bookkeeping over each probe's outcome and start times;
// the texts and JSON objects come from TargetWatch.
//
// An outage runs from the start of the first failed probe after a reply to
// the start of the next reply. Failures before the first reply are no
// outage: nothing was up yet. An outage still under way when the run ends
// counts up to the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ProbeEnvironment.h"
#include "ProbeResult.h"

namespace vantick::cli {

enum class TargetState { Up, Down };

// A change of state, made by the probe that shows it.
struct StateChange {
  TargetState state = TargetState::Up;
  // The wall-clock start of the probe that shows the change.
  WallClock::time_point time;
  // The first probe's state: there is no state before it.
  bool first = false;
  // For Down: the failed probe, whose failure the change shows.
  ProbeResult failure;
  // For Up after Down: from the start of the first failed probe to this
  // probe's start, and how many probes failed in between.
  std::chrono::nanoseconds downFor{0};
  std::int64_t failedProbes = 0;
};

struct OutageFigures {
  std::uint64_t outages = 0;
  std::chrono::nanoseconds longest{0};
  std::chrono::nanoseconds total{0};
  // The wall-clock start of the last reply.
  std::optional<WallClock::time_point> lastReply;
  // The last outage had not ended when the figures were taken.
  bool ongoing = false;
};

class OutageTracker {
 public:
  // One probe, in the order they ran: `started` on the monotonic clock for
  // the durations, `wallStarted` for the times shown. Gives the change of
  // state it makes, if any (always one for the first probe).
  std::optional<StateChange> Add(const ProbeResult& result, ProbeClock::time_point started,
                                 WallClock::time_point wallStarted);

  // True once a probe failed after a reply: the summary then shows the
  // outage figures.
  bool FailedAfterReply() const { return failedAfterReply_; }

  // The figures as of `end`, to which an outage still under way counts.
  OutageFigures Figures(ProbeClock::time_point end) const;

 private:
  std::optional<TargetState> state_;
  bool failedAfterReply_ = false;
  // Since the first failed probe of the current down period.
  ProbeClock::time_point downSince_{};
  std::int64_t failedInRow_ = 0;
  // The current down period followed a reply, so it is an outage.
  bool inOutage_ = false;
  OutageFigures figures_;
};

// A change of the address that the target's name resolved to.
struct AddressChange {
  WallClock::time_point time;
  std::string previous;
  std::string current;
};

class AddressWatch {
 public:
  // One probe: a change when it got an address other than the last one
  // seen. A probe that got no address (a lookup that failed) changes
  // nothing.
  std::optional<AddressChange> Add(const ProbeResult& result, WallClock::time_point wallStarted);
  std::uint64_t Changes() const { return changes_; }

 private:
  std::string last_;
  std::uint64_t changes_ = 0;
};

}  // namespace vantick::cli
