#include "Serve.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "AddressExpansion.h"
#include "HostNameLookup.h"
#include "IdResourceStrings.h"
#include "ToolTexts.h"
#include "ProbeServer.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"
#include "TargetsFile.h"

namespace vantick::serve {

using cli::ProbeClock;

namespace {

// How often the waiting thread looks for a failure of the request log
// between stop requests.
constexpr std::chrono::milliseconds kFailureCheckInterval{250};
// How often the targets file is looked at for a change.
constexpr std::chrono::seconds kTargetsCheckInterval{1};

// The file's modification time and size as last seen, so that a change is
// read once; a file that cannot be looked at counts as a state of its own.
class TargetsFileStamp {
 public:
  explicit TargetsFileStamp(std::filesystem::path path) : path_(std::move(path)) { Changed(); }

  // True when the file differs from when this was last asked.
  bool Changed() {
    std::error_code error;
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path_, error);
    const std::uintmax_t size = error ? 0 : std::filesystem::file_size(path_, error);
    const Stamp now{!error, error ? std::filesystem::file_time_type() : modified, error ? 0 : size};
    const bool changed = now != seen_;
    seen_ = now;
    return changed;
  }

 private:
  struct Stamp {
    bool readable = false;
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::filesystem::path path_;
  Stamp seen_;
};

// Seconds as the user would write them: "1", "0.5", "2.25".
std::string SecondsText(std::chrono::nanoseconds span) {
  const auto count = span.count();
  std::string text = std::to_string(count / 1'000'000'000);
  std::string fraction = std::to_string(count % 1'000'000'000 + 1'000'000'000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

int RunServe(const ServeSettings& settings, ServeEnvironment& environment, const HostNameResolver& resolve) {
  if (const std::optional<Refusal> refusal = CheckServeSettings(settings)) {
    environment.WriteErrorLine(refusal->reason);
    return kUsageErrorExitCode;
  }
  ProbeServer::Options options;
  if (!settings.allow.empty()) {
    Parsed<AllowList> allow = AllowList::FromEntries(settings.allow, resolve);
    if (const auto* refusal = std::get_if<Refusal>(&allow)) {
      environment.WriteErrorLine(refusal->reason);
      return kUsageErrorExitCode;
    }
    options.allow = std::get<AllowList>(std::move(allow));
  }
  const std::string allowed = options.allow.Describe();
  options.listen = settings.listen;
  options.maxInFlight = settings.maxInFlight;
  options.maxConnections = settings.maxConnections;
  options.local.address = settings.source;
  options.tlsTrust.caFile = settings.caFile;
  options.tlsTrust.verify = settings.tlsInsecure ? TIdTLSVerify::Skipped : TIdTLSVerify::Required;
  // A targets file is read whole before anything is bound: one that cannot
  // be used is a usage error, as a bad option is.
  std::vector<WatchedTarget> listed;
  std::vector<WatchedTarget> targets;
  // With --source, only the addresses of its family can be probed.
  std::optional<TIdIPVersion> sourceFamily;
  if (const std::optional<TIdIPAddress> source = TIdIPAddress::TryParseStrict(settings.source)) {
    sourceFamily = source->Version();
  }
  if (settings.watch.Enabled()) {
    Parsed<std::vector<WatchedTarget>> read = ReadTargetsFile(settings.watch.targetsFile);
    if (const auto* refusal = std::get_if<Refusal>(&read)) {
      environment.WriteErrorLine(refusal->reason);
      return kUsageErrorExitCode;
    }
    listed = std::get<std::vector<WatchedTarget>>(std::move(read));
    targets = ExpandAddresses(listed, resolve, sourceFamily);
    ContinuousProber::Settings pace;
    pace.interval = settings.watch.probeInterval;
    pace.timeout = settings.watch.probeTimeout.value_or(DefaultProbeTimeout(settings.watch.probeInterval));
    pace.buckets = settings.watch.buckets ? settings.watch.buckets
                                          : std::make_shared<const DurationBuckets>(DurationBuckets::Default());
    options.watch = pace;
  }
  const std::optional<ContinuousProber::Settings> watch = options.watch;
  // Before the server starts its threads, so that every one of them leaves
  // SIGHUP to this thread's look below.
  if (watch) environment.ListenForReload();
  // The request log writes from a thread of its own, and a request may
  // come before the start-up lines are out.
  std::mutex outputMutex;
  if (settings.requestLog == RequestLog::EachRequest) {
    options.requestLog = [&environment, &outputMutex](std::string_view line) {
      std::lock_guard lock(outputMutex);
      environment.WriteLine(line);
    };
  }

  ProbeServer server(std::move(options));
  // Every thread starts before the start-up lines claim that the server
  // serves: a process that can start none gets the library's "Thread
  // creation error" report instead. A pause that ends at once starts the
  // watcher of the stop signals without taking a stop.
  server.Start();
  std::optional<TargetsFileStamp> targetsStamp;
  if (watch) {
    targetsStamp.emplace(settings.watch.targetsFile);
    server.SetTargets(targets);
    server.RecordReload(ReloadOutcome::Taken, environment.WallNow());
  }
  environment.PauseUntil(environment.Now());
  {
    std::lock_guard lock(outputMutex);
    environment.WriteLine(FormatText(texts::Serving, {server.Bound().Describe()}));
    if (settings.allow.empty()) {
      environment.WriteLine(texts::LoopbackOnly);
    } else {
      environment.WriteLine(FormatText(texts::AllowedTargets, {allowed}));
    }
    if (watch) {
      environment.WriteLine(FormatText(texts::WatchingTargets,
                                       {static_cast<int>(targets.size()), settings.watch.targetsFile,
                                        SecondsText(watch->interval), static_cast<int>(watch->timeout.count())}));
    }
  }
  std::size_t targetsKept = targets.size();
  // Reads the targets file again: the server takes what it reads, or keeps
  // what it has when the file can no longer be used.
  const auto reloadTargets = [&] {
    Parsed<std::vector<WatchedTarget>> read = ReadTargetsFile(settings.watch.targetsFile);
    if (const auto* refusal = std::get_if<Refusal>(&read)) {
      server.RecordReload(ReloadOutcome::Refused, environment.WallNow());
      environment.WriteErrorLine(FormatText(texts::TargetsReloadFailed, {refusal->reason, static_cast<int>(targetsKept)}));
      return;
    }
    listed = std::get<std::vector<WatchedTarget>>(std::move(read));
    targets = ExpandAddresses(listed, resolve, sourceFamily);
    targetsKept = targets.size();
    server.SetTargets(targets);
    server.RecordReload(ReloadOutcome::Taken, environment.WallNow());
    std::lock_guard lock(outputMutex);
    environment.WriteLine(
        FormatText(texts::TargetsReloaded, {settings.watch.targetsFile, static_cast<int>(targetsKept)}));
  };
  ProbeClock::time_point nextTargetsCheck = environment.Now() + kTargetsCheckInterval;
  ProbeClock::time_point nextAddressesLookup = environment.Now() + settings.watch.addressesLookupInterval;
  // The every-address targets as their names give them now; the server
  // takes the targets again only when that changed what is probed.
  const auto lookUpAddressesAgain = [&] {
    std::vector<WatchedTarget> again = ExpandAddresses(listed, resolve, sourceFamily);
    if (again == targets) return;
    targets = std::move(again);
    targetsKept = targets.size();
    server.SetTargets(targets);
  };
  // A stop is noticed by the pause that it ends early, and taken only once
  // the probes in flight have been answered: until then a second stop, at
  // least kSecondStopPause after the first, ends the process at once, as it
  // ends the tool that waits for its probe.
  while (!server.Failure()) {
    const ProbeClock::time_point deadline = environment.Now() + kFailureCheckInterval;
    environment.PauseUntil(deadline);
    if (environment.Now() < deadline) break;
    if (!targetsStamp) continue;
    // A reload request reads the file whether or not it looks changed; the
    // look at its stamp then keeps from reading it twice.
    if (environment.ReloadRequested()) {
      targetsStamp->Changed();
      reloadTargets();
      nextAddressesLookup = environment.Now() + settings.watch.addressesLookupInterval;
    } else if (environment.Now() >= nextTargetsCheck) {
      nextTargetsCheck = environment.Now() + kTargetsCheckInterval;
      if (targetsStamp->Changed()) {
        reloadTargets();
        nextAddressesLookup = environment.Now() + settings.watch.addressesLookupInterval;
      }
    }
    if (environment.Now() >= nextAddressesLookup) {
      nextAddressesLookup = environment.Now() + settings.watch.addressesLookupInterval;
      if (HasEveryAddressTargets(listed)) lookUpAddressesAgain();
    }
  }
  server.Shutdown();
  environment.StopRequested();
  if (const std::exception_ptr failure = server.Failure()) std::rethrow_exception(failure);
  environment.WriteLine(vantick::texts::RSProbeBye);
  return 0;
}

int RunServe(const ServeSettings& settings, ServeEnvironment& environment) {
  return RunServe(settings, environment, &LookUpHostName);
}

}  // namespace vantick::serve
