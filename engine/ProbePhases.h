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
  bool operator==(const PhaseSettings&) const = default;
};

// Runs the phases on the connected handler (a TIdSSLIOHandlerSocket when
// tls), filling `result` as it goes, and raises the failure that ends the
// probe: EIdTLSError, EIdTLSTimeout, EIdReadTimeout, EIdConnClosedGracefully
// (closed before a byte came), EIdUnexpectedReply.
void RunPhases(TIdIOHandler& handler, const PhaseSettings& settings, std::chrono::steady_clock::time_point deadline,
               ProbeResult& result);

// What a probe in its phases waits for next, on its connected socket.
enum class PhaseWait { Readable, Writable, Nothing };

// The phases in steps, for one thread that drives many probes: Begin
// starts them on the connected handler, each Step looks once (it never
// waits) and tells what to wait for next, Nothing once they have all
// passed. Both raise what RunPhases raises; Expire raises the time-out of
// the phase under way, when the probe's limit has run out. The clock is read
// in the steps, so a step should run as soon as its socket is ready.
class PhaseSteps {
 public:
  PhaseSteps(TIdIOHandler& handler, const PhaseSettings& settings, ProbeResult& result);
  PhaseWait Begin();
  PhaseWait Step();
  [[noreturn]] void Expire();

 private:
  PhaseWait StartFirstBytes();

  enum class Stage { Handshake, FirstBytes, Done };
  Stage stage_ = Stage::Done;
  TIdIOHandler& handler_;
  const PhaseSettings& settings_;
  ProbeResult& result_;
  std::chrono::steady_clock::time_point firstBytesStart_{};
  std::string line_;
};

// Bytes as one line of printable ASCII: \r \n \t \" \\ and \xNN for the rest.
std::string EscapedText(std::string_view bytes);

}  // namespace vantick::engine
