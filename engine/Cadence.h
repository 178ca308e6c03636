// When a target's next probe starts: the plain form's rule or a fixed
// interval, and where the first starts of many targets fall, so that a
// thousand targets do not fire in one burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "Probe.h"

namespace vantick::engine {

using ProbeClock = std::chrono::steady_clock;

// The pause after a probe that got a reply.
inline constexpr std::chrono::milliseconds kReplyPause{1000};
// No probe starts sooner than this after the start of the one before it, so
// that a refused port, a name that does not resolve or port 0 is not probed
// (and written about) at wire speed.
inline constexpr std::chrono::milliseconds kProbeSpacing{125};

// When the next probe starts. With an interval, that long after the start
// of the one before; without, the plain form's cadence: one second after a
// reply ended, and never sooner than 125 ms after the start of the one
// before.
ProbeClock::time_point NextProbeStart(const std::optional<std::chrono::nanoseconds>& interval,
                                      ProbeClock::time_point previousStart, ProbeClock::time_point previousEnd,
                                      ProbeOutcome previousOutcome);

// How long after the run's start the first probe of target `index` (of
// `targets`) starts: evenly over one interval, or over the reply pause for
// the plain rule. The first target starts at once.
ProbeClock::duration FirstStartOffset(std::size_t index, std::size_t targets,
                                      const std::optional<std::chrono::nanoseconds>& interval);

}  // namespace vantick::engine
