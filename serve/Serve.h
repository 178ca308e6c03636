// `vantick --serve`: the prober service from start-up to "BYE".
#pragma once

#include <string_view>

#include "AllowList.h"
#include "ProbeEnvironment.h"
#include "ServeSettings.h"

namespace vantick::serve {

// What the service needs of its surroundings is the tool's own: the console
// with standard error, the clocks and the stop request.
using ServeEnvironment = cli::ProbeEnvironment;

// The exit code of a usage error.
inline constexpr int kUsageErrorExitCode = 2;

// Checks the settings and looks up the host names of --allow with
// `resolve`; a usage error is written as one line to standard error and
// returns kUsageErrorExitCode, with nothing bound. Otherwise listens, starts
// its threads, writes where and which targets it allows, and answers
// requests until a stop is requested (with -v, one line per request on
// standard output, written so that an output that takes nothing never holds
// up an answer). Then it accepts nothing more, lets the probes in flight
// finish and answer, takes the stop, writes "BYE" and returns 0; a second
// stop during that wait ends the process as the console layer ends it. A
// failure to listen, to start a thread, or to write a line, raises.
int RunServe(const ServeSettings& settings, ServeEnvironment& environment, const HostNameResolver& resolve);

// As above, with the system's resolver.
int RunServe(const ServeSettings& settings, ServeEnvironment& environment);

}  // namespace vantick::serve
