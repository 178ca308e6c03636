#include "Serve.h"

#include <chrono>
#include <exception>

#include "HostNameLookup.h"
#include "IdResourceStrings.h"
#include "ToolTexts.h"
#include "ProbeServer.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace vantick::serve {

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
  if (settings.requestLog == RequestLog::EachRequest) {
    options.requestLog = [&environment](std::string_view line) { environment.WriteLine(line); };
  }

  ProbeServer server(std::move(options));
  environment.WriteLine(FormatText(texts::Serving, {server.Bound().Describe()}));
  if (settings.allow.empty()) {
    environment.WriteLine(texts::LoopbackOnly);
  } else {
    environment.WriteLine(FormatText(texts::AllowedTargets, {allowed}));
  }
  server.Start();
  while (!environment.StopRequested() && !server.Failure()) {
    environment.PauseUntil(environment.Now() + kFailureCheckInterval);
  }
  server.Shutdown();
  if (const std::exception_ptr failure = server.Failure()) std::rethrow_exception(failure);
  environment.WriteLine(vantick::texts::RSProbeBye);
  return 0;
}

int RunServe(const ServeSettings& settings, ServeEnvironment& environment) {
  return RunServe(settings, environment, &LookUpHostName);
}

}  // namespace vantick::serve
