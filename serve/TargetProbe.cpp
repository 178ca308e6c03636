/*
 * Carries one probe from its query to its report, in steps that pass their results on by value and
 * keep no state between them. FromSource settles the family first, because SourceRefusal and
 * ResolveTarget both go by it. ResolveTarget starts the report, PlanConnect either ends the probe
 * or hands the report on beside the engine's job, and ConnectedReport completes it with the
 * engine's result. The total time is not measured here.
 */
#include "TargetProbe.h"

#include "IdException.h"
#include "IdResourceStrings.h"
#include "IdStack.h"
#include "ProbeLoop.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

using Clock = std::chrono::steady_clock;


// The target's reader let through only strict address texts and names: an
// address is read the strict way, anything else is a name.
std::optional<TIdIPAddress> AddressText(const ProbeQuery& query) {
  // The text is read in the query's family only, so an address text of the other family would come
  // back empty and pass for a name.
  return TIdIPAddress::TryParseStrict(query.target.host, query.family);
}

}  // namespace

bool NeedsLookup(const ProbeQuery& query) { return !AddressText(query); }

ProbeQuery FromSource(ProbeQuery query, const engine::LocalEnd& local) {
  // A family that was asked for stays, so that SourceRefusal can report the conflict. An address
  // text keeps its own too, since AddressText could not read it in another.
  if (local.address.empty() || query.familyAsked || !NeedsLookup(query)) return query;
  if (const std::optional<TIdIPAddress> source = TIdIPAddress::TryParseStrict(local.address)) {
    query.family = source->Version();
  }
  return query;
}

ResolvedTarget ResolveTarget(const ProbeQuery& query) {
  ResolvedTarget resolved;
  ProbeReport& report = resolved.report;
  report.family = query.family;
  const Clock::time_point lookupStart = Clock::now();
  try {
    resolved.address = AddressText(query);
    if (!resolved.address) resolved.address = SharedStack->ResolveName(query.target.host, query.family);
    report.address = resolved.address->Text();
  } catch (const EIdSocketErrorBase& failure) {
    report.socketErrorCode = failure.ErrorCode();
    report.message = failure.Message();
  } catch (const Exception& failure) {
    report.message = failure.Message();
  }
  // Taken after the try block, so a failed lookup is timed as well.
  report.lookup = Clock::now() - lookupStart;
  report.lookedUp = NeedsLookup(query);
  report.phasesAsked = query.phases.Any();
  // Error is also the report's initial outcome, so a resolved target carries it until
  // ConnectedReport sets the real one.
  if (!resolved.address) report.outcome = ProbeOutcome::Error;
  return resolved;
}

std::optional<Refusal> SourceRefusal(const ProbeQuery& query, const engine::LocalEnd& local) {
  if (local.address.empty()) return std::nullopt;
  const std::optional<TIdIPAddress> source = TIdIPAddress::TryParseStrict(local.address);
  if (!source || source->Version() == query.family) return std::nullopt;
  return Refusal{FormatText(texts::SourceAgainstFamily,
                            {engine::FamilyName(source->Version()), local.address, engine::FamilyName(query.family)})};
}

AfterLookup PlanConnect(ResolvedTarget target, const ProbeQuery& query, std::chrono::milliseconds left,
                        const AllowList& allow, const engine::LocalEnd& local,
                        const engine::TlsSettings& tlsTrust) {
  if (!target.address) return TargetProbeResult{std::move(target.report)};
  // The resolved address is checked, not the name, so an allowed-looking name that leads elsewhere
  // is still stopped. This comes before the source and time checks, so a forbidden address is
  // reported as such even when the limit is used up.
  if (!allow.Allows(*target.address)) return TargetProbeResult{ForbiddenAddress{target.address->Unmapped().Rfc5952Text()}};
  const std::optional<TIdIPAddress> source =
      local.address.empty() ? std::nullopt : TIdIPAddress::TryParseStrict(local.address);
  if (source && source->Version() != target.address->Version()) {
    // The bind would fail with the library's bare "Could not bind socket.";
    // this says why, before a socket is made.
    ProbeReport mismatch = std::move(target.report);
    mismatch.outcome = ProbeOutcome::Error;
    mismatch.message = FormatText(texts::SourceAgainstTarget, {engine::FamilyName(source->Version()), local.address,
                                                               engine::FamilyName(target.address->Version()),
                                                               target.address->Rfc5952Text()});
    return TargetProbeResult{std::move(mismatch)};
  }
  if (left.count() < 1) {
    // The lookup used up the limit: no connect starts after it.
    ProbeReport late = TimedOutReport(target.report.family, {});
    late.address = target.report.address;
    late.lookup = target.report.lookup;
    late.lookedUp = target.report.lookedUp;
    late.phasesAsked = target.report.phasesAsked;
    return TargetProbeResult{std::move(late)};
  }
  // The connect goes to the address that the allowed targets were checked
  // against, handed to the handler as it is: no text is read again.
  engine::ProbeJob job{*target.address, target.report.address, query.target.port,
                       static_cast<std::int32_t>(left.count()), local};
  job.phases = query.phases;
  job.tls = tlsTrust;
  // Has to follow the assignment of tlsTrust, which would overwrite the name. Without sni= the
  // host as queried is used, not the address it resolved to.
  job.tls.peerName = query.sni.value_or(query.target.host);
  return ConnectStep{std::move(job), std::move(target.report)};
}

ProbeReport ConnectedReport(ProbeReport report, const engine::ProbeResult& result, std::int32_t limitMs) {
  report.outcome = result.outcome;
  report.connect = result.connectTime;
  report.synRetransmits = result.synRetransmits;
  // A time-out or error counts as connected only if it struck in a later phase: a failed TLS
  // handshake gives true, a refused connect false.
  report.connected = result.outcome == ProbeOutcome::Reply || result.outcome == ProbeOutcome::NoResponse ||
                     result.phase != engine::ProbePhase::Connect;
  report.tls = result.tlsTime;
  report.firstByte = result.firstByteTime;
  report.tlsSession = result.tls;
  report.phaseFailure = result.phaseFailure;
  // A reply leaves message and code as they were, and "Not response" sets only the message, the
  // one use of limitMs.
  switch (result.outcome) {
    case ProbeOutcome::Reply:
      break;
    case ProbeOutcome::NoResponse:
      report.message = cli::NoResponseLine(limitMs);
      break;
    case ProbeOutcome::Timeout:
      // The Winsock code of a connection that timed out.
      report.socketErrorCode = kTimeoutErrorCode;
      report.message = result.message;
      break;
    case ProbeOutcome::Error:
      report.socketErrorCode = result.errorCode.value_or(0);
      report.message = result.message;
      break;
  }
  return report;
}

// Address, lookup time and phase flags keep their defaults, so a caller that knows them fills them
// in, as PlanConnect does.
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
