/*
 * Maps the probe's enums and address family to fixed text and numbers, all of it string literals
 * that callers may keep.
 */
#include "Probe.h"

namespace vantick::engine {

std::string_view OutcomeName(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::Reply:
      return "reply";
    case ProbeOutcome::NoResponse:
      return "no_response";
    case ProbeOutcome::Timeout:
      return "timeout";
    case ProbeOutcome::Error:
      break;
  }
  return "error";
}

std::string_view PhaseFailureName(PhaseFailure failure) {
  switch (failure) {
    case PhaseFailure::TlsFailure:
      return "tls_failure";
    case PhaseFailure::UnexpectedReply:
      return "unexpected_reply";
    case PhaseFailure::None:
      break;
  }
  // An empty view, so a caller can test for a named failure with empty().
  return {};
}

// Whatever is not Id_IPv6 counts as IPv4.
const char* FamilyName(TIdIPVersion family) { return family == Id_IPv6 ? "IPv6" : "IPv4"; }

int FamilyNumber(TIdIPVersion family) { return family == Id_IPv6 ? 6 : 4; }

}  // namespace vantick::engine
