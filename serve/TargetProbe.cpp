#include "TargetProbe.h"

#include <memory>

#include "IdException.h"
#include "IdIOHandlerStack.h"
#include "IdResourceStrings.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "Probe.h"
#include "ProbeLoop.h"

namespace vantick::serve {

namespace {

using Clock = std::chrono::steady_clock;

// The one probe, under what is left of the limit. The connect goes to
// `address`, the value that the allowed targets were checked against,
// handed to the handler as it is: no text is read again. A time-out carries
// the Winsock code of a connection that timed out, and "Not response" its
// line.
void Connect(ProbeReport& report, const TIdIPAddress& address, std::uint16_t port, std::chrono::milliseconds left) {
  std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
  TIdIOHandlerStack* handler = TIdIOHandlerStack::Create(*client);
  handler->HostAddress = address;
  client->SetIOHandler(handler);
  client->SetIPVersion(report.family);
  client->SetHost(report.address);
  client->SetPort(port);
  const engine::ProbeResult result =
      engine::RunProbe(*client, engine::ProbeSettings{static_cast<std::int32_t>(left.count())});
  report.outcome = result.outcome;
  report.connect = result.connectTime;
  switch (result.outcome) {
    case ProbeOutcome::Reply:
      break;
    case ProbeOutcome::NoResponse:
      report.message = cli::NoResponseLine(static_cast<std::int32_t>(left.count()));
      break;
    case ProbeOutcome::Timeout:
      report.socketErrorCode = kTimeoutErrorCode;
      report.message = result.message;
      break;
    case ProbeOutcome::Error:
      report.socketErrorCode = result.errorCode.value_or(0);
      report.message = result.message;
      break;
  }
}

}  // namespace

TargetProbeResult RunTargetProbe(const ProbeQuery& query, std::chrono::milliseconds limit, const AllowList& allow) {
  const Clock::time_point start = Clock::now();
  ProbeReport report;
  report.family = query.family;
  std::optional<TIdIPAddress> address;
  try {
    const Clock::time_point lookupStart = Clock::now();
    try {
      // The target's reader let through only strict address texts and
      // names: an address is read the strict way, anything else is a name.
      address = TIdIPAddress::TryParseStrict(query.target.host, query.family);
      if (!address) address = SharedStack->ResolveName(query.target.host, query.family);
      report.address = address->Text();
    } catch (...) {
      report.lookup = Clock::now() - lookupStart;
      throw;
    }
    report.lookup = Clock::now() - lookupStart;
  } catch (const EIdSocketErrorBase& failure) {
    report.socketErrorCode = failure.ErrorCode();
    report.message = failure.Message();
  } catch (const Exception& failure) {
    report.message = failure.Message();
  }

  if (address) {
    if (!allow.Allows(*address)) return ForbiddenAddress{address->Unmapped().Rfc5952Text()};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + limit - Clock::now());
    if (left.count() >= 1) {
      Connect(report, *address, query.target.port, left);
    } else {
      // The lookup used up the limit: no connect starts after it.
      ProbeReport late = TimedOutReport(report.family, {});
      late.address = report.address;
      late.lookup = report.lookup;
      report = late;
    }
  } else {
    report.outcome = ProbeOutcome::Error;
  }
  report.total = Clock::now() - start;
  return report;
}

ProbeReport TimedOutReport(TIdIPVersion family, std::chrono::nanoseconds total) {
  ProbeReport report;
  report.outcome = ProbeOutcome::Timeout;
  report.family = family;
  report.total = total;
  report.socketErrorCode = kTimeoutErrorCode;
  report.message = std::string(vantick::texts::RSConnectTimeout);
  return report;
}

}  // namespace vantick::serve
