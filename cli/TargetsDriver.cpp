#include "TargetsDriver.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BatchedLines.h"
#include "HappyEyeballs.h"
#include "HostText.h"
#include "JsonLines.h"
#include "OptionsDriver.h"
#include "ProbeStatistics.h"
#include "ProbeText.h"
#include "Reactor.h"
#include "TargetLookup.h"
#include "TargetSchedule.h"
#include "TargetWatch.h"
#include "ToolTexts.h"
#include "Rtl/RtlFormat.h"

namespace vantick::cli {

namespace {

// How often the engine's thread looks for a stop request.
constexpr std::chrono::milliseconds kStopLook{50};

// One target of the run: what it was typed as, its figures, and its watch
// through an outage.
class TargetRun {
 public:
  TargetRun(const TargetOperand& operand, const ProbeOptions& options)
      : operand_(operand),
        watch_({operand.host, operand.port, operand.typed + " ", options.jsonLines, options.quiet,
                options.changesOnly, false, options.histogram, options.connectTimeoutMs}) {}

  const TargetOperand& Operand() const { return operand_; }
  ProbeStatistics& Statistics() { return statistics_; }
  const ProbeStatistics& Statistics() const { return statistics_; }
  TargetWatch& Watch() { return watch_; }
  const TargetWatch& Watch() const { return watch_; }

 private:
  const TargetOperand operand_;
  ProbeStatistics statistics_;
  TargetWatch watch_;
};

// Where the probes and the summaries of the run go: text lines or JSON
// lines.
class TargetsReporter {
 public:
  virtual ~TargetsReporter() = default;
  virtual void Probe(const TargetRun& target, const ProbeRecord& record) = 0;
  // `end` is the end of the run, up to which an outage still under way counts.
  virtual void Summary(const TargetRun& target, std::chrono::nanoseconds elapsed, ProbeClock::time_point end) = 0;
  // `operand` is the name both of whose families were probed.
  virtual void HappyEyeballs(const TargetOperand& operand, const HappyEyeballsTally& tally) = 0;
  virtual void Totals(std::uint64_t targets, std::uint64_t targetsReplied, const ProbeStatistics& totals) = 0;
};

// A failure's two lines become one, so that each line of a target stands
// alone.
std::string TargetLine(const TargetRun& target, const std::string& text) {
  return FormatText(texts::RSTargetLine, {target.Operand().typed, OneLineText(text)});
}

class TargetsTextReporter final : public TargetsReporter {
 public:
  TargetsTextReporter(ProbeEnvironment& environment, const ProbeOptions& options)
      : environment_(environment),
        quiet_(options.quiet),
        style_{options.timestamps, options.microseconds, options.connectTimeoutMs} {}

  void Probe(const TargetRun& target, const ProbeRecord& record) override {
    if (quiet_) return;
    const TargetOperand& operand = target.Operand();
    environment_.WriteLine(TargetLine(target, ProbeLineText(record, operand.host, operand.port, style_)));
  }

  void Summary(const TargetRun& target, std::chrono::nanoseconds elapsed, ProbeClock::time_point end) override {
    const TargetOperand& operand = target.Operand();
    const std::vector<std::string> lines = SummaryLines(target.Statistics(), operand.host, operand.port, elapsed);
    // The header names the target, which each line does already.
    for (std::size_t i = 1; i < lines.size(); ++i) environment_.WriteLine(TargetLine(target, lines[i]));
    for (const std::string& line : target.Watch().SummaryLines(target.Statistics(), end)) {
      environment_.WriteLine(TargetLine(target, line));
    }
  }

  void HappyEyeballs(const TargetOperand& operand, const HappyEyeballsTally& tally) override {
    environment_.WriteLine(FormatText(
        texts::RSHappyEyeballsLine,
        {operand.typed, static_cast<long long>(tally.Rounds()), static_cast<long long>(tally.IPv6Used()),
         static_cast<long long>(tally.IPv4Used()), static_cast<long long>(tally.Neither()),
         MillisecondsText(static_cast<double>(tally.TotalAddedWait().count())),
         MillisecondsText(static_cast<double>(tally.AverageAddedWait().count()))}));
  }

  void Totals(std::uint64_t targets, std::uint64_t targetsReplied, const ProbeStatistics& totals) override {
    environment_.WriteLine(FormatText(
        texts::RSTargetsTotals,
        {static_cast<long long>(targets), static_cast<long long>(targetsReplied), static_cast<long long>(totals.Probes()),
         static_cast<long long>(totals.Replies()), static_cast<long long>(totals.Failed()),
         PercentText(totals.FailedPercent())}));
    environment_.WriteLine(texts::RSProbeBye);
  }

 private:
  ProbeEnvironment& environment_;
  const bool quiet_;
  const ProbeLineStyle style_;
};

class TargetsJsonReporter final : public TargetsReporter {
 public:
  TargetsJsonReporter(ProbeEnvironment& environment, const ProbeOptions& options)
      : environment_(environment), quiet_(options.quiet) {}

  void Probe(const TargetRun& target, const ProbeRecord& record) override {
    if (!quiet_) environment_.WriteLine(ProbeJsonLine(record, target.Operand().host, target.Operand().port));
  }

  void Summary(const TargetRun& target, std::chrono::nanoseconds elapsed, ProbeClock::time_point end) override {
    const TargetOperand& operand = target.Operand();
    environment_.WriteLine(SummaryJsonLine(target.Statistics(), operand.host, operand.port, elapsed,
                                           target.Watch().SummaryJsonMembers(target.Statistics(), end), operand.typed));
  }

  void HappyEyeballs(const TargetOperand& operand, const HappyEyeballsTally& tally) override {
    environment_.WriteLine(HappyEyeballsJsonLine(operand.typed, tally));
  }

  void Totals(std::uint64_t targets, std::uint64_t targetsReplied, const ProbeStatistics& totals) override {
    environment_.WriteLine(TotalsJsonLine(targets, targetsReplied, totals));
  }

 private:
  ProbeEnvironment& environment_;
  const bool quiet_;
};

// The first IPv6 and the first IPv4 target of a name, the two a Happy
// Eyeballs client would try first; the n-th probe of each make a round.
struct EyeballsPair {
  std::size_t operandIndex = 0;
  std::size_t ipv6 = 0;
  std::size_t ipv4 = 0;
  HappyEyeballsTally tally;
  // The attempts of one family whose round the other has not yet ended,
  // by sequence (probes of one target may end out of order).
  std::map<std::int64_t, FamilyAttempt> waitingIPv6;
  std::map<std::int64_t, FamilyAttempt> waitingIPv4;

  void Add(std::size_t target, std::int64_t sequence, const engine::ProbeResult& result, std::int32_t limitMs) {
    const bool isIPv6 = target == ipv6;
    std::map<std::int64_t, FamilyAttempt>& own = isIPv6 ? waitingIPv6 : waitingIPv4;
    std::map<std::int64_t, FamilyAttempt>& other = isIPv6 ? waitingIPv4 : waitingIPv6;
    const FamilyAttempt attempt = AttemptOf(result, limitMs);
    const auto match = other.find(sequence);
    if (match == other.end()) {
      own.emplace(sequence, attempt);
      return;
    }
    tally.Add(isIPv6 ? HappyEyeballsRound(attempt, match->second) : HappyEyeballsRound(match->second, attempt));
    other.erase(match);
  }
};

// A pair for each operand whose targets hold both families.
std::vector<EyeballsPair> PairFamilies(const std::vector<SpreadTarget>& targets) {
  std::vector<EyeballsPair> pairs;
  std::size_t index = 0;
  while (index < targets.size()) {
    const std::size_t operandIndex = targets[index].operandIndex;
    std::optional<std::size_t> ipv6;
    std::optional<std::size_t> ipv4;
    for (; index < targets.size() && targets[index].operandIndex == operandIndex; ++index) {
      std::optional<std::size_t>& first = targets[index].operand.family == Id_IPv6 ? ipv6 : ipv4;
      if (!first) first = index;
    }
    if (ipv6 && ipv4) pairs.push_back(EyeballsPair{operandIndex, *ipv6, *ipv4, {}, {}, {}});
  }
  return pairs;
}

}  // namespace

int RunTargets(const ProbeOptions& options, ProbeEnvironment& console) {
  engine::Reactor reactor;
  BatchedLines environment(console, reactor);
  std::unique_ptr<TargetsReporter> reporter;
  if (options.jsonLines) {
    reporter = std::make_unique<TargetsJsonReporter>(environment, options);
  } else {
    reporter = std::make_unique<TargetsTextReporter>(environment, options);
  }
  const SharedStackHold stack;
  const RunJobSettings jobSettings{options.connectTimeoutMs, options.local,
                                  engine::PhaseSettings{options.tls.enabled, options.firstByte, options.expect},
                                  options.tls};
  std::vector<SpreadTarget> spread =
      LookUpSpreadTargets(options.targets, options.spread, options.everyAddressFamily, jobSettings);
  std::vector<TargetRun> targets;
  targets.reserve(spread.size());
  std::vector<engine::ScheduledTarget> scheduled;
  scheduled.reserve(spread.size());
  for (SpreadTarget& target : spread) {
    targets.emplace_back(target.operand, options);
    scheduled.push_back(std::move(target.scheduled));
  }
  std::vector<EyeballsPair> pairs = PairFamilies(spread);
  // What is left of the lookups' targets goes before the run: at 10,000
  // targets it is megabytes that the run never reads.
  std::vector<SpreadTarget>().swap(spread);
  // Each target's pair, where it is one of a pair's two.
  std::vector<EyeballsPair*> pairOf(targets.size(), nullptr);
  for (EyeballsPair& pair : pairs) {
    pairOf[pair.ipv6] = &pair;
    pairOf[pair.ipv4] = &pair;
  }

  ProbeStatistics totals;
  reactor.onFirstWait = [&environment](std::size_t most) {
    environment.WriteErrorLine(FormatText(texts::RSTargetsDescriptorWait, {static_cast<long long>(most)}));
  };
  const auto onResult = [&](const engine::ScheduledProbe& probe) {
    TargetRun& target = targets[probe.target];
    ProbeRecord record{probe.sequence, probe.started, probe.result};
    // The lines show an IPv6 address in its shortest form, as for one target.
    record.result.address = AddressText(record.result.address);
    target.Statistics().Add(record.result);
    totals.Add(record.result);
    if (EyeballsPair* pair = pairOf[probe.target]) pair->Add(probe.target, probe.sequence, record.result,
                                                             options.connectTimeoutMs);
    if (target.Watch().ShowsProbeLines()) reporter->Probe(target, record);
    for (const std::string& line : target.Watch().Probe(record, probe.startedAt)) environment.WriteLine(line);
  };
  engine::TargetSchedule schedule(reactor, std::move(scheduled), {options.count, options.interval}, onResult,
                                  [&reactor] { reactor.Stop(); });

  // The stop request is looked for on the engine's own thread, so that the
  // environment is only ever used from there.
  boost::asio::steady_timer stopLook(reactor.Context());
  std::function<void()> lookForStop = [&] {
    if (environment.StopRequested()) {
      schedule.StopStarting();
      return;
    }
    stopLook.expires_after(kStopLook);
    stopLook.async_wait([&](const boost::system::error_code& error) {
      if (!error) lookForStop();
    });
  };
  reactor.Post([&] {
    lookForStop();
    schedule.Start();
  });
  reactor.Run();
  stopLook.cancel();
  environment.EndBatching();

  const ProbeClock::time_point end = ProbeClock::now();
  std::uint64_t targetsReplied = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    reporter->Summary(targets[i], schedule.Elapsed(i), end);
    const ProbeStatistics& statistics = targets[i].Statistics();
    if (statistics.Replies() > 0) ++targetsReplied;
  }
  for (const EyeballsPair& pair : pairs) reporter->HappyEyeballs(options.targets[pair.operandIndex], pair.tally);
  reporter->Totals(targets.size(), targetsReplied, totals);
  return targetsReplied == targets.size() ? kExitSuccess : kExitNoReply;
}

}  // namespace vantick::cli
