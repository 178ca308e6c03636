/*
 * Turns a sequence of probe results into state changes, outage figures and address changes.
 * OutageTracker::Add books an outage in figures_ only once a reply ends it; Figures adds one still
 * running to a copy, so asking early never counts it twice.
 */
#include "OutageTracker.h"

#include <algorithm>

namespace vantick::cli {

std::optional<StateChange> OutageTracker::Add(const ProbeResult& result, ProbeClock::time_point started,
                                              WallClock::time_point wallStarted) {
  const bool replied = result.outcome == ProbeOutcome::Reply;
  const std::optional<TargetState> before = state_;
  state_ = replied ? TargetState::Up : TargetState::Down;
  if (replied) {
    figures_.lastReply = wallStarted;
    if (before == TargetState::Up) return std::nullopt;
    StateChange change{TargetState::Up, wallStarted, !before.has_value(), {}, {}, 0};
    if (before == TargetState::Down) {
      // With failures starting at 10 s and 11 s and a reply at 12 s, downFor is 2 s and
      // failedProbes is 2.
      change.downFor = started - downSince_;
      change.failedProbes = failedInRow_;
      // A down period before the first reply still reports its length, but stays out of the
      // figures.
      if (inOutage_) {
        ++figures_.outages;
        figures_.total += change.downFor;
        figures_.longest = std::max(figures_.longest, change.downFor);
      }
    }
    inOutage_ = false;
    failedInRow_ = 0;
    return change;
  }
  ++failedInRow_;
  if (before == TargetState::Down) return std::nullopt;
  // Only the first failure in a row gets here, so later ones don't move the start.
  downSince_ = started;
  inOutage_ = before == TargetState::Up;
  if (inOutage_) failedAfterReply_ = true;
  return StateChange{TargetState::Down, wallStarted, !before.has_value(), result, {}, 0};
}

OutageFigures OutageTracker::Figures(ProbeClock::time_point end) const {
  OutageFigures figures = figures_;
  if (inOutage_) {
    // An end earlier than the start counts as zero, not as negative time.
    const std::chrono::nanoseconds sofar = std::max(end, downSince_) - downSince_;
    ++figures.outages;
    figures.total += sofar;
    figures.longest = std::max(figures.longest, sofar);
    figures.ongoing = true;
  }
  return figures;
}

std::optional<AddressChange> AddressWatch::Add(const ProbeResult& result, WallClock::time_point wallStarted) {
  if (result.address.empty()) return std::nullopt;
  if (last_.empty() || result.address == last_) {
    last_ = result.address;
    return std::nullopt;
  }
  AddressChange change{wallStarted, last_, result.address};
  last_ = result.address;
  ++changes_;
  return change;
}

}  // namespace vantick::cli
