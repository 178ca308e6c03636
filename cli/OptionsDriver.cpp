/*
 * Carries an options-form command line from parsing to an exit code. RunOptionsForm parses it,
 * settles whether the output is JSON lines, and then reports a usage error, prints the help or
 * version, hands spread-out targets to RunTargets, or probes one target in RunProbeSession. That
 * session feeds each probe's record to the statistics, the reporter and the watch, in that order,
 * and ends with a summary built from the same statistics and watch. Both reporters hold the
 * environment by reference, so it must outlive them.
 */
#include "OptionsDriver.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "InterfaceCheck.h"
#include "ToolTexts.h"
#include "JsonLines.h"
#include "Options.h"
#include "PortText.h"
#include "ProbeLoop.h"
#include "ProbeStatistics.h"
#include "ProbeText.h"
#include "TargetsDriver.h"
#include "Rtl/RtlFormat.h"
#include "TargetWatch.h"

namespace vantick::cli {

namespace {

// Where the probes and the summary of a run go: text lines or JSON lines.
class ProbeReporter {
 public:
  // Virtual because the session owns its reporter through a pointer to this base.
  virtual ~ProbeReporter() = default;
  virtual void Probe(const ProbeRecord& record) = 0;
  // `watch` adds what the summary gains from watching the target; `end` is
  // the end of the run.
  virtual void Summary(const ProbeStatistics& statistics, std::chrono::nanoseconds elapsed,
                       const TargetWatch& watch, ProbeClock::time_point end) = 0;
};

class TextReporter final : public ProbeReporter {
 public:
  TextReporter(ProbeEnvironment& environment, const ProbeOptions& options, std::uint16_t port)
      : environment_(environment),
        host_(options.host),
        port_(port),
        style_{options.timestamps, options.microseconds, options.connectTimeoutMs} {}

  void Probe(const ProbeRecord& record) override {
    environment_.WriteLine(ProbeLineText(record, host_, port_, style_));
  }

  void Summary(const ProbeStatistics& statistics, std::chrono::nanoseconds elapsed, const TargetWatch& watch,
               ProbeClock::time_point end) override {
    // The figures come first, then what the watch adds; the farewell stays the last line of the
    // run.
    for (const std::string& line : SummaryLines(statistics, host_, port_, elapsed)) environment_.WriteLine(line);
    for (const std::string& line : watch.SummaryLines(statistics, end)) environment_.WriteLine(line);
    environment_.WriteLine(texts::RSProbeBye);
  }

 private:
  ProbeEnvironment& environment_;
  const std::string host_;
  const std::uint16_t port_;
  const ProbeLineStyle style_;
};

class JsonReporter final : public ProbeReporter {
 public:
  JsonReporter(ProbeEnvironment& environment, const ProbeOptions& options, std::uint16_t port)
      : environment_(environment), host_(options.host), port_(port) {}

  void Probe(const ProbeRecord& record) override {
    environment_.WriteLine(ProbeJsonLine(record, host_, port_));
  }

  void Summary(const ProbeStatistics& statistics, std::chrono::nanoseconds elapsed, const TargetWatch& watch,
               ProbeClock::time_point end) override {
    // The watch's members go inside the one summary object, so the summary stays a single line for
    // a reader that parses line by line.
    environment_.WriteLine(SummaryJsonLine(statistics, host_, port_, elapsed, watch.SummaryJsonMembers(statistics, end)));
  }

 private:
  ProbeEnvironment& environment_;
  const std::string host_;
  const std::uint16_t port_;
};

int RunProbeSession(const ProbeOptions& options, ProbeEnvironment& environment,
                    const ProbeTargetFactory& makeTarget) {
  // Raises on text that is no integer, before any target is made; in text mode the banner is
  // already out by then.
  const std::int32_t port = PortTextToInt(options.portText);
  // The client keeps the low 16 bits, and the lines show what it probes.
  const auto shownPort = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
  std::unique_ptr<ProbeReporter> reporter;
  if (options.jsonLines) {
    reporter = std::make_unique<JsonReporter>(environment, options, shownPort);
  } else {
    reporter = std::make_unique<TextReporter>(environment, options, shownPort);
  }

  ProbeStatistics statistics;
  TargetWatch watch({options.host, shownPort, std::string(), options.jsonLines, options.quiet, options.changesOnly,
                     options.resolveEveryProbe, options.histogram, options.connectTimeoutMs});
  // Empty until a probe has started: it keeps the first probe from pausing and gives a run without
  // probes an elapsed time of zero.
  std::optional<ProbeClock::time_point> firstStart;
  ProbeClock::time_point nextStart{};
  ProbeClock::time_point ended{};
  {
    // Gets the port unmasked: 70000 is passed on as 70000, while the lines show 4464. The
    // enclosing block destroys the target before the summary is written.
    const std::unique_ptr<ProbeTarget> target =
        makeTarget({options.clientHost, port, options.family, options.connectTimeoutMs, options.resolveEveryProbe,
                    options.local, engine::PhaseSettings{options.tls.enabled, options.firstByte, options.expect},
                    options.tls});
    // The sequence is 64 bits wide, so a count of 2147483647 can still be exceeded and end the
    // loop.
    for (std::int64_t sequence = 1; !options.count || sequence <= *options.count; ++sequence) {
      if (environment.StopRequested()) break;
      if (firstStart) {
        environment.PauseUntil(nextStart);
        // Asked again because a stop may arrive during the pause; without this, one more probe
        // would run after it.
        if (environment.StopRequested()) break;
      }
      const ProbeClock::time_point started = environment.Now();
      if (!firstStart) firstStart = started;
      // Braced initializers run left to right, so the wall clock is read before the probe and
      // gives its start, not its end.
      ProbeRecord record{sequence, environment.WallNow(), target->Probe()};
      statistics.Add(record.result);
      // Hides only the line: the statistics and the watch still take every probe, so the summary
      // stays complete.
      if (watch.ShowsProbeLines()) reporter->Probe(record);
      for (const std::string& line : watch.Probe(record, started)) environment.WriteLine(line);
      // Now() is read after the lines are written, so the time spent on output is part of what the
      // cadence sees.
      nextStart = NextProbeStart(options.interval, started, environment.Now(), record.result.outcome);
    }
    ended = environment.Now();
  }
  const auto elapsed = firstStart ? std::chrono::duration_cast<std::chrono::nanoseconds>(ended - *firstStart)
                                  : std::chrono::nanoseconds(0);
  reporter->Summary(statistics, elapsed, watch, ended);
  // One reply is enough: 1 reply in 100 probes still gives kExitSuccess.
  return statistics.Replies() > 0 ? kExitSuccess : kExitNoReply;
}

}  // namespace

int RunOptionsForm(const CommandLine& commandLine, ProbeEnvironment& environment,
                   const ProbeTargetFactory& makeTarget) {
  ParsedCommandLine parsed = ParseOptionsForm(commandLine);
  // Only a line that is otherwise sound asks the system about -I.
  if (parsed.mode == RunMode::Probe && !parsed.usageError && !parsed.probe.local.interfaceName.empty()) {
    // Must come before jsonLines is settled, since a problem found here makes the run a usage
    // error, which gets the banner even when JSON lines were asked for.
    parsed.usageError = InterfaceProblem(parsed.probe.local.interfaceName);
  }
  const bool jsonLines = parsed.mode == RunMode::Probe && !parsed.usageError && parsed.probe.jsonLines;
  if (!jsonLines) {
    environment.WriteLine(texts::RSProbeBanner);
    environment.WriteLine(texts::RSProbeBlankLine);
  }
  if (parsed.usageError) {
    environment.WriteErrorLine(FormatText(texts::RSOptionsUsageError, {*parsed.usageError}));
    environment.WriteErrorLine(texts::RSOptionsTryHelp);
    return kExitUsageOrFailure;
  }
  switch (parsed.mode) {
    case RunMode::Help:
      for (const std::string& line : HelpLines()) environment.WriteLine(line);
      return kExitSuccess;
    case RunMode::Version:
      environment.WriteLine(texts::RSOptionsVersion);
      return kExitSuccess;
    case RunMode::Probe: break;
  }
  // One target keeps the synchronous path: its lines and cadence stay
  // exactly what they were, with no thread or reactor of the engine's.
  if (parsed.probe.targets.size() > 1 || parsed.probe.spread != AddressSpread::FirstAddress) {
    // A single operand also comes here when its spread may give several addresses. makeTarget is
    // not used on this path.
    return RunTargets(parsed.probe, environment);
  }
  return RunProbeSession(parsed.probe, environment, makeTarget);
}

}  // namespace vantick::cli
