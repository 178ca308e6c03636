#include "TargetProbe.h"

#include <memory>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "Probe.h"
#include "ProbeLoop.h"

namespace vantick::serve {

namespace {

using Clock = std::chrono::steady_clock;

TIdIPVersion LibraryFamily(AddressFamily family) {
  return family == AddressFamily::IPv6 ? Id_IPv6 : Id_IPv4;
}

// The one probe, under what is left of the limit; a time-out carries the
// Winsock code of a connection that timed out, and "Not response" its line.
void Connect(ProbeReport& report, std::uint16_t port, std::chrono::milliseconds left) {
  std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
  client->SetIPVersion(LibraryFamily(report.family));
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
      report.message = probe::NoResponseLine(static_cast<std::int32_t>(left.count()));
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
  try {
    const Clock::time_point lookupStart = Clock::now();
    try {
      report.address = SharedStack->ResolveToAddress(query.target.host, LibraryFamily(query.family));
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

  if (!report.address.empty()) {
    const std::optional<IpAddress> address = IpAddress::FromText(report.address);
    if (!address || !allow.Allows(*address)) {
      return ForbiddenAddress{address ? address->ToText() : report.address};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + limit - Clock::now());
    if (left.count() >= 1) {
      Connect(report, query.target.port, left);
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

ProbeReport TimedOutReport(AddressFamily family, std::chrono::nanoseconds total) {
  ProbeReport report;
  report.outcome = ProbeOutcome::Timeout;
  report.family = family;
  report.total = total;
  report.socketErrorCode = kTimeoutErrorCode;
  report.message = std::string(vantick::texts::RSConnectTimeout);
  return report;
}

}  // namespace vantick::serve
