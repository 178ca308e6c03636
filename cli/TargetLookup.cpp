#include "TargetLookup.h"

#include <chrono>

#include "IdException.h"
#include "IdStack.h"

namespace vantick::cli {

SharedStackHold::SharedStackHold() { AcquireStack(); }

SharedStackHold::~SharedStackHold() { ReleaseStack(); }

engine::ScheduledTarget LookUpTarget(const TargetOperand& target, std::int32_t connectTimeoutMs,
                                     const engine::LocalEnd& local) {
  engine::ScheduledTarget scheduled;
  engine::ProbeResult& failure = scheduled.lookupFailure;
  failure.family = target.family;
  const auto started = std::chrono::steady_clock::now();
  try {
    // As the client reads its host: an address text is the address, anything
    // else a name for the resolver.
    std::optional<TIdIPAddress> address = TIdIPAddress::TryParse(target.clientHost, target.family);
    if (!address) address = SharedStack->ResolveName(target.clientHost, target.family);
    scheduled.job = engine::ProbeJob{*address, target.clientHost, target.port, connectTimeoutMs, local};
    return scheduled;
  } catch (const EIdSocketErrorBase& error) {
    failure.errorCode = error.ErrorCode();
    failure.message = error.Message();
  } catch (const Exception& error) {
    failure.message = error.Message();
  }
  failure.outcome = engine::ProbeOutcome::Error;
  failure.lookupTime = std::chrono::steady_clock::now() - started;
  return scheduled;
}

}  // namespace vantick::cli
