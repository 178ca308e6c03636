// The plain form's probe loop: one probe, one line; again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Cadence.h"
#include "Probe.h"
#include "ProbeEnvironment.h"
#include "Rtl/RtlException.h"

namespace vantick::cli {

// The plain form's pause after a reply and its spacing of starts (Cadence.h).
using engine::kProbeSpacing;
using engine::kReplyPause;

// A duration as whole milliseconds, to the nearest one (halves round up).
std::int64_t ElapsedMilliseconds(ProbeClock::duration elapsed);

// "Reply from <host>:<port> OK. Time=<ms>ms", the milliseconds zero-padded
// to at least three digits.
std::string ReplyLine(std::string_view host, std::uint16_t port, ProbeClock::duration elapsed);

// "Not response with timeout=<connect timeout>".
std::string NoResponseLine(std::int32_t connectTimeout);

// One probe of the plain form, under the default limit, and its line. The
// time reported is the handshake alone (the probe's connect time). A failure
// of the family rooted at Exception while the reply line or "Not response"
// is written becomes the probe's line instead: its message unchanged. A
// failure while writing a failure's line escapes. The reply line shows
// `shownHost`, the host as it was typed.
template <class Client>
void RunOneProbe(Client& client, ProbeEnvironment& environment, std::string_view shownHost) {
  const engine::ProbeResult result = engine::RunProbe(client, engine::ProbeSettings{});
  if (result.outcome == engine::ProbeOutcome::Timeout || result.outcome == engine::ProbeOutcome::Error) {
    environment.WriteLine(result.message);
    return;
  }
  try {
    if (result.outcome == engine::ProbeOutcome::Reply) {
      environment.WriteLine(ReplyLine(shownHost, client.Port(), result.connectTime));
      environment.PauseUntil(environment.Now() + kReplyPause);
    } else {
      environment.WriteLine(NoResponseLine(client.ConnectTimeout()));
    }
  } catch (const Exception& failure) {
    engine::DisconnectQuietly(client);
    environment.WriteLine(failure.Message());
  }
}

// As above, the reply line showing the client's own host.
template <class Client>
void RunOneProbe(Client& client, ProbeEnvironment& environment) {
  RunOneProbe(client, environment, client.Host());
}

// Probes until a stop is requested. A probe under way when the request comes
// runs to its end; a pause under way ends at once. The reply lines show
// `shownHost`.
template <class Client>
void RunProbes(Client& client, ProbeEnvironment& environment, std::string_view shownHost) {
  std::optional<ProbeClock::time_point> previousStart;
  while (!environment.StopRequested()) {
    if (previousStart) {
      environment.PauseUntil(*previousStart + kProbeSpacing);
      if (environment.StopRequested()) break;
    }
    previousStart = environment.Now();
    RunOneProbe(client, environment, shownHost);
  }
}

// As above, the reply lines showing the client's own host.
template <class Client>
void RunProbes(Client& client, ProbeEnvironment& environment) {
  RunProbes(client, environment, client.Host());
}

}  // namespace vantick::cli
