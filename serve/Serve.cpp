#include "Serve.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "HostNameLookup.h"
#include "IdResourceStrings.h"
#include "ToolTexts.h"
#include "ProbeServer.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace vantick::serve {

using cli::ProbeClock;

namespace {

// How often the waiting thread looks for a failure of the request log
// between stop requests.
constexpr std::chrono::milliseconds kFailureCheckInterval{250};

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
  environment.PauseUntil(environment.Now());
  {
    std::lock_guard lock(outputMutex);
    environment.WriteLine(FormatText(texts::Serving, {server.Bound().Describe()}));
    if (settings.allow.empty()) {
      environment.WriteLine(texts::LoopbackOnly);
    } else {
      environment.WriteLine(FormatText(texts::AllowedTargets, {allowed}));
    }
  }
  // A stop is noticed by the pause that it ends early, and taken only once
  // the probes in flight have been answered: until then a second stop, at
  // least kSecondStopPause after the first, ends the process at once, as it
  // ends the tool that waits for its probe.
  while (!server.Failure()) {
    const ProbeClock::time_point deadline = environment.Now() + kFailureCheckInterval;
    environment.PauseUntil(deadline);
    if (environment.Now() < deadline) break;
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
