// The steps of a probe after the TCP connect: the TLS handshake and the wait
// for the peer's first bytes, each timed on its own, all within what is left
// of the probe's limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "IdException.h"
#include "IdIOHandler.h"

namespace vantick::engine {

struct ProbeResult;

// The first line that --expect checks ends at LF or at this many bytes,
// whichever comes first; a peer that sends more is not read further.
inline constexpr std::size_t kFirstLineLimit = 1024;

// The first line came, and did not hold the expected text.
VANTICK_EXCEPTION_CLASS(EIdUnexpectedReply, EIdException);

struct PhaseSettings {
  bool tls = false;
  // Wait for the peer's first bytes; implied by expect.
  bool firstByte = false;
  // The text the first line must contain.
  std::optional<std::string> expect;

  bool Any() const { return tls || firstByte || expect.has_value(); }
};

// Runs the phases on the connected handler (a TIdSSLIOHandlerSocket when
// tls), filling `result` as it goes, and raises the failure that ends the
// probe: EIdTLSError, EIdTLSTimeout, EIdReadTimeout, EIdConnClosedGracefully
// (closed before a byte came), EIdUnexpectedReply.
void RunPhases(TIdIOHandler& handler, const PhaseSettings& settings, std::chrono::steady_clock::time_point deadline,
               ProbeResult& result);

// Bytes as one line of printable ASCII: \r \n \t \" \\ and \xNN for the rest.
std::string EscapedText(std::string_view bytes);

}  // namespace vantick::engine
