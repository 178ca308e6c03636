/*
 * Pure arithmetic on steady-clock times: one function spaces successive probes of a target, the
 * other staggers the first starts, and neither reads the clock nor keeps state.
 */
#include "Cadence.h"

#include <algorithm>

namespace vantick::engine {

ProbeClock::time_point NextProbeStart(const std::optional<std::chrono::nanoseconds>& interval,
                                      ProbeClock::time_point previousStart, ProbeClock::time_point previousEnd,
                                      ProbeOutcome previousOutcome) {
  // An interval bypasses both the spacing and the outcome, so a probe that outlasts it yields a
  // start already past.
  if (interval) return previousStart + std::chrono::duration_cast<ProbeClock::duration>(*interval);
  const ProbeClock::time_point spaced = previousStart + kProbeSpacing;
  if (previousOutcome != ProbeOutcome::Reply) return spaced;
  // A reply that ended 40 ms after its start gives max(125, 1040), so 1040 ms.
  return std::max(spaced, previousEnd + kReplyPause);
}

ProbeClock::duration FirstStartOffset(std::size_t index, std::size_t targets,
                                      const std::optional<std::chrono::nanoseconds>& interval) {
  if (targets == 0) return ProbeClock::duration::zero();
  // With 10 ticks, 4 targets and index 3: 2 * 3 + 2 * 3 / 4 = 7, the same as 30 / 4.
  const auto spread = std::chrono::duration_cast<ProbeClock::duration>(
      interval ? *interval : std::chrono::duration_cast<std::chrono::nanoseconds>(kReplyPause));
  // In 128-bit-free steps: the spread divided first, so that 10,000 targets
  // over a long interval cannot overflow.
  return spread / static_cast<ProbeClock::rep>(targets) * static_cast<ProbeClock::rep>(index) +
         spread % static_cast<ProbeClock::rep>(targets) * static_cast<ProbeClock::rep>(index) /
             static_cast<ProbeClock::rep>(targets);
}

}  // namespace vantick::engine
