// One probe of a target, as a request to /probe asks for it: the name
// looked up, the address checked against the allowed targets, then the
// library's client connects under the probe's limit. The outcome follows the
// tool's probe line: a reply, "Not response", "Connect timed out." or a
// failure's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "AllowList.h"
#include "IdIPAddress.h"
#include "Probe.h"
#include "ProbeFlight.h"
#include "ProbeQuery.h"

namespace vantick::serve {

using engine::kProbeOutcomes;
using engine::OutcomeName;
using engine::ProbeOutcome;

// The socket error code of a probe that ran out of time: the Winsock code
// of a connection that timed out.
inline constexpr int kTimeoutErrorCode = 10060;

struct ProbeReport {
  ProbeOutcome outcome = ProbeOutcome::Error;
  TIdIPVersion family = Id_IPv4;
  // The address connected to; empty when the name did not resolve.
  std::string address;
  std::chrono::nanoseconds lookup{0};
  // The handshake alone.
  std::chrono::nanoseconds connect{0};
  // The whole probe, lookup included.
  std::chrono::nanoseconds total{0};
  // The Winsock code of the failure (kTimeoutErrorCode for a time-out); 0
  // for a reply, "Not response", and a failure that carries no code.
  int socketErrorCode = 0;
  // The probe line's text of anything but a reply.
  std::string message;
  // How many times the connect's SYN was sent again, where the system tells.
  std::optional<std::uint32_t> synRetransmits;
  // The query asked for phases after the connect: the answer has the
  // phase series.
  bool phasesAsked = false;
  // A name was looked up (lookup is its time).
  bool lookedUp = false;
  // The connect completed, whatever came after it.
  bool connected = false;
  // The phases that ran to their end, each timed alone.
  std::optional<std::chrono::nanoseconds> tls;
  std::optional<std::chrono::nanoseconds> firstByte;
  // What a TLS handshake learnt, also when it or its check failed.
  std::optional<TIdTLSSessionInfo> tlsSession;
  // An error that is a failed handshake or check, or a first line without
  // the expected text.
  engine::PhaseFailure phaseFailure = engine::PhaseFailure::None;

  bool Succeeded() const { return outcome == ProbeOutcome::Reply; }
};

// The resolved address lies outside the allowed targets; nothing was
// connected.
struct ForbiddenAddress {
  // In the RFC 5952 form; a mapped IPv6 address as the IPv4 one it maps.
  std::string address;
};

using TargetProbeResult = std::variant<ProbeReport, ForbiddenAddress>;

// A probe's target once its address is known: the address, and the report
// so far (family, the address's text, the lookup's time); or, when the
// lookup failed, only the report, which says why.
struct ResolvedTarget {
  std::optional<TIdIPAddress> address;
  ProbeReport report;
};

// True when the target is a name, whose lookup blocks; an address text is
// read at once.
bool NeedsLookup(const ProbeQuery& query);

// The query as it is probed from `local`: with a source address, a name
// whose family the query left open is looked up in the source's family, so
// that `--source ::1` probes a name's IPv6 address without family=6.
ProbeQuery FromSource(ProbeQuery query, const engine::LocalEnd& local);

// The refusal of a query (as FromSource gives it) whose family is not the
// source address's: a target address of the other family, or family= of
// the other. Nothing when there is no source address or the families agree.
std::optional<Refusal> SourceRefusal(const ProbeQuery& query, const engine::LocalEnd& local);

// The probe's first step: the target's address, read from its text or
// looked up. Blocks while a name is looked up; the system offers no way to
// cut a lookup short. Needs a use of the shared stack, held by the caller.
// Raises nothing that the library raises.
ResolvedTarget ResolveTarget(const ProbeQuery& query);

// What follows the lookup: the connect that the engine runs, or the
// probe's end when the address is not allowed, the lookup failed, it used
// up the limit (no connect starts after the limit), or the address is not
// of the source address's family (a failure that names both). The connect
// ties its socket to `local`.
struct ConnectStep {
  engine::ProbeJob job;
  ProbeReport report;
};
using AfterLookup = std::variant<ConnectStep, TargetProbeResult>;
// The query's phases run after the connect, a TLS handshake checking the
// query's sni= or its host as `tlsTrust` says.
AfterLookup PlanConnect(ResolvedTarget target, const ProbeQuery& query, std::chrono::milliseconds left,
                        const AllowList& allow, const engine::LocalEnd& local,
                        const engine::TlsSettings& tlsTrust = {});

// The report of a probe from the engine's result of its connect, with the
// limit the connect had.
ProbeReport ConnectedReport(ProbeReport report, const engine::ProbeResult& result, std::int32_t limitMs);

// The report of a probe whose answer could wait no longer: the limit ran
// out while the probe was still looking up its name.
ProbeReport TimedOutReport(TIdIPVersion family, std::chrono::nanoseconds total);

}  // namespace vantick::serve
