// The one name lookup of each target of a run of several, before the run,
// so that the engine's thread never waits for a resolver.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "Options.h"
#include "TargetSchedule.h"

namespace vantick::cli {

// Holds a use of the library's shared stack for the run, so that the
// clients of the probes do not start and end it each time.
class SharedStackHold {
 public:
  SharedStackHold();
  ~SharedStackHold();
  SharedStackHold(const SharedStackHold&) = delete;
  SharedStackHold& operator=(const SharedStackHold&) = delete;
};

// What every probe of the run is given beside its target: the limit, the
// local end its socket is tied to, and the phases after the connect.
struct RunJobSettings {
  std::int32_t connectTimeoutMs = engine::kDefaultConnectTimeoutMs;
  engine::LocalEnd local;
  engine::PhaseSettings phases;
  TlsOptions tls;
};

// The target's job: its address (an address as typed, else the name looked
// up once) and port under the limit; or, when the lookup fails, the
// result that each of its probes reports, as the one-target form reports a
// name that does not resolve. Needs a SharedStackHold. Raises nothing that
// the library raises. Every probe of the target has the run's settings; the
// TLS phase checks --sni, or the host as given.
engine::ScheduledTarget LookUpTarget(const TargetOperand& target, const RunJobSettings& settings);

// A target of the run as the lookups made it: an operand as given, or one
// address of an operand whose addresses spread over several targets. Such
// a target's `operand.typed` names its address, HOST[ADDRESS]:PORT, or,
// when a family of -4 -6 has none, HOST[IPv4]:PORT or HOST[IPv6]:PORT.
struct SpreadTarget {
  TargetOperand operand;
  // The place of the operand it came from, in the order given.
  std::size_t operandIndex = 0;
  engine::ScheduledTarget scheduled;
};

// The targets of `operands` under `spread`: FirstAddress looks each up as
// LookUpTarget; EachFamily gives an IPv6 and an IPv4 target per name (an
// address is its own family's only); EveryAddress a target per address of
// the resolver's answer (of `everyAddressFamily` alone, when given), or
// the one target that reports the failed lookup. Every probe has the run's
// settings. Needs a SharedStackHold; raises nothing that the library
// raises.
std::vector<SpreadTarget> LookUpSpreadTargets(const std::vector<TargetOperand>& operands, AddressSpread spread,
                                              std::optional<TIdIPVersion> everyAddressFamily,
                                              const RunJobSettings& settings);

}  // namespace vantick::cli
