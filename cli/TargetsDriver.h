// The options form with several targets: one engine thread probes them all,
// each on its own cadence and count, and the lines name their targets.
#pragma once

#include "Options.h"
#include "ProbeEnvironment.h"

namespace vantick::cli {

// Probes `options.targets` until each has had the count, or a stop is
// requested (then the probes in flight run to their end). Every line starts
// with its target as typed; a failure's code and text share one line. At the
// end each target's summary, in the order given, then the totals and, as
// text, "BYE". Gives kExitSuccess when every target got a reply, else
// kExitNoReply. A line that cannot be written escapes to the caller's
// failure report.
int RunTargets(const ProbeOptions& options, ProbeEnvironment& environment);

}  // namespace vantick::cli
