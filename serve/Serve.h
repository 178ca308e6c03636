// `vantick --serve`: the prober service from start-up to "BYE".
#pragma once

#include <string_view>

#include "AllowList.h"
#include "ProbeEnvironment.h"
#include "ServeSettings.h"

namespace vantick::serve {

// What the service needs of its surroundings: the tool's own (the console,
// the clock, the stop request) and standard error for a usage error.
class ServeEnvironment : public probe::ProbeEnvironment {
 public:
  // Never raises.
  virtual void WriteErrorLine(std::string_view text) = 0;
};

// The real surroundings: the tool's console environment, with standard
// error beside it.
class ConsoleServeEnvironment final : public ServeEnvironment {
 public:
  explicit ConsoleServeEnvironment(probe::ProbeEnvironment& console) : console_(console) {}
  probe::ProbeClock::time_point Now() override { return console_.Now(); }
  void WriteLine(std::string_view text) override { console_.WriteLine(text); }
  void PauseUntil(probe::ProbeClock::time_point deadline) override { console_.PauseUntil(deadline); }
  bool StopRequested() override { return console_.StopRequested(); }
  void WriteErrorLine(std::string_view text) override;

 private:
  probe::ProbeEnvironment& console_;
};

// The exit code of a usage error.
inline constexpr int kUsageErrorExitCode = 2;

// Checks the settings and looks up the host names of --allow with
// `resolve`; a usage error is written as one line to standard error and
// returns kUsageErrorExitCode, with nothing bound. Otherwise listens, writes
// where and which targets it allows, and answers requests until a stop is
// requested (with -v, one line per request on standard output). Then it
// accepts nothing more, lets the probes in flight finish and answer, writes
// "BYE" and returns 0. A failure to listen, or to write a line, raises.
int RunServe(const ServeSettings& settings, ServeEnvironment& environment, const HostNameResolver& resolve);

// As above, with the system's resolver.
int RunServe(const ServeSettings& settings, ServeEnvironment& environment);

}  // namespace vantick::serve
