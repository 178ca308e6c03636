// The tool in its options form, from the banner to the exit code.
#pragma once

#include <chrono>
#include <optional>

#include "Arguments.h"
#include "Cadence.h"
#include "ProbeEnvironment.h"
#include "ProbeResult.h"
#include "ProbeTarget.h"

namespace vantick::cli {

// The exit codes of the options form. A failure that escapes to the report
// on standard error gives kExitUsageOrFailure too, so that a script never
// takes it for "no reply".
// 0: a probe got a reply, or the help or the version was asked for.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitNoReply = 1;
inline constexpr int kExitUsageOrFailure = 2;

// When the next probe starts (Cadence.h): the interval, or the plain form's
// cadence.
using engine::NextProbeStart;

// Reads the options and runs what they ask for. The banner and the
// one-blank line come first, except in a run of JSON lines. A usage error
// gives its problem and "Try 'vantick --help'." on standard error and
// kExitUsageOrFailure. A probe run probes until the count is reached or a
// stop is requested, writes the summary (and, as text, "BYE"), and gives
// kExitSuccess when a probe got a reply, else kExitNoReply. A port text that
// is not an integer, a target that cannot be made and a line that cannot
// be written escape to the caller's failure report.
int RunOptionsForm(const CommandLine& commandLine, ProbeEnvironment& environment,
                   const ProbeTargetFactory& makeTarget);

}  // namespace vantick::cli
