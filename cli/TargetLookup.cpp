/*
 * Resolves the typed targets and prepares a probe job for each address to be probed.
 * LookUpSpreadTargets decides for each operand how many targets it becomes, using LookUpTarget for
 * a lookup that yields one address and LookupHostAddresses for one that yields them all; JobOf
 * then fills in the job. A lookup that fails becomes a target carrying a failed result, so the
 * other operands still get theirs. The lookups use SharedStack without acquiring it themselves;
 * SharedStackHold ties that to a scope.
 */
#include "TargetLookup.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "IdException.h"
#include "IdStack.h"

namespace vantick::cli {

SharedStackHold::SharedStackHold() { AcquireStack(); }

SharedStackHold::~SharedStackHold() { ReleaseStack(); }

namespace {

// The connection goes to the address, while TLS is given a name as its peer: the sni option when
// set, otherwise the operand's host.
engine::ProbeJob JobOf(const TIdIPAddress& address, const TargetOperand& operand, const RunJobSettings& settings) {
  engine::ProbeJob job{address, operand.clientHost, operand.port, settings.connectTimeoutMs, settings.local};
  job.phases = settings.phases;
  job.tls.peerName = settings.tls.sni.value_or(operand.clientHost);
  job.tls.caFile = settings.tls.caFile.value_or("");
  job.tls.verify = settings.tls.insecure ? TIdTLSVerify::Skipped : TIdTLSVerify::Required;
  return job;
}

}  // namespace

// Gives back either a job or a lookupFailure, not both, so callers can test job. Failures rooted
// at Exception end up in the result; others escape.
engine::ScheduledTarget LookUpTarget(const TargetOperand& target, const RunJobSettings& settings) {
  engine::ScheduledTarget scheduled;
  engine::ProbeResult failure;
  failure.family = target.family;
  const auto started = std::chrono::steady_clock::now();
  try {
    // As the client reads its host: an address text is the address, anything
    // else a name for the resolver.
    std::optional<TIdIPAddress> address = TIdIPAddress::TryParse(target.clientHost, target.family);
    if (!address) address = SharedStack->ResolveName(target.clientHost, target.family);
    scheduled.job = JobOf(*address, target, settings);
    return scheduled;
  } catch (const EIdSocketErrorBase& error) {
    failure.errorCode = error.ErrorCode();
    failure.message = error.Message();
  } catch (const Exception& error) {
    failure.message = error.Message();
  }
  failure.outcome = engine::ProbeOutcome::Error;
  // Covers the time up to the failure, such as a wait for the resolver; a successful lookup
  // records no time here.
  failure.lookupTime = std::chrono::steady_clock::now() - started;
  scheduled.lookupFailure = std::make_shared<const engine::ProbeResult>(std::move(failure));
  return scheduled;
}

namespace {

// "[::1]" and "fe80::1%lo" as they stand in a target's label.
std::string BracketedHost(const std::string& host) {
  if (host.starts_with('[') || host.find(':') == std::string::npos) return host;
  return "[" + host + "]";
}

// The label shows host and address: host "web", address ::1 and port 443 give "web[::1]:443". This
// tells the targets of one operand apart, while operandIndex still ties them to it.
SpreadTarget OneAddressTarget(const TargetOperand& operand, std::size_t operandIndex, const std::string& inBrackets,
                              TIdIPVersion family) {
  SpreadTarget target{operand, operandIndex, {}};
  const std::string host = operand.host.starts_with('[') ? operand.host : BracketedHost(operand.host);
  target.operand.typed = host + "[" + inBrackets + "]:" + std::to_string(operand.port);
  target.operand.family = family;
  return target;
}

}  // namespace

std::vector<SpreadTarget> LookUpSpreadTargets(const std::vector<TargetOperand>& operands, AddressSpread spread,
                                              std::optional<TIdIPVersion> everyAddressFamily,
                                              const RunJobSettings& settings) {
  std::vector<SpreadTarget> targets;
  for (std::size_t index = 0; index < operands.size(); ++index) {
    const TargetOperand& operand = operands[index];
    // An address as typed is its one target, whatever the spread.
    const bool address = TIdIPAddress::TryParse(operand.clientHost, operand.family).has_value();
    if (spread == AddressSpread::FirstAddress || address) {
      targets.push_back({operand, index, LookUpTarget(operand, settings)});
      continue;
    }
    if (spread == AddressSpread::EachFamily) {
      // Both families give a target, IPv6 first, even when one has no address: its label then
      // shows the family's name, and its scheduled part carries the failure.
      for (const TIdIPVersion family : {Id_IPv6, Id_IPv4}) {
        TargetOperand familyOperand = operand;
        familyOperand.family = family;
        engine::ScheduledTarget scheduled = LookUpTarget(familyOperand, settings);
        SpreadTarget target = OneAddressTarget(
            operand, index, scheduled.job ? scheduled.job->address.Rfc5952Text() : engine::FamilyName(family), family);
        // Moved only now, because the label above reads scheduled.job.
        target.scheduled = std::move(scheduled);
        targets.push_back(std::move(target));
      }
      continue;
    }
    std::vector<TIdIPAddress> addresses;
    try {
      addresses = SharedStack->LookupHostAddresses(operand.clientHost, everyAddressFamily);
    } catch (const Exception&) {
      // The one target of the name reports the failure, as LookUpTarget
      // words it.
      TargetOperand failed = operand;
      // LookUpTarget needs one definite family, so IPv4 is used when none was given. It looks the
      // name up again; should that succeed, the name still gets just this target, under its typed
      // label.
      failed.family = everyAddressFamily.value_or(Id_IPv4);
      targets.push_back({failed, index, LookUpTarget(failed, settings)});
      continue;
    }
    for (const TIdIPAddress& found : addresses) {
      SpreadTarget target = OneAddressTarget(operand, index, found.Rfc5952Text(), found.Version());
      // The address is already known, so no further lookup is made; operand supplies the host name
      // and port.
      target.scheduled.job = JobOf(found, operand, settings);
      targets.push_back(std::move(target));
    }
  }
  return targets;
}

}  // namespace vantick::cli
