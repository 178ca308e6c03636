// The probe loop: connect, time it, disconnect, write one line; again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ProbeEnvironment.h"
#include "Rtl/RtlException.h"

namespace vantick::probe {

// The connect time limit that every probe sets again.
inline constexpr std::int32_t kProbeConnectTimeout = 2000;
// The pause after a probe that got a reply.
inline constexpr std::chrono::milliseconds kReplyPause{1000};
// No probe starts sooner than this after the start of the one before it, so
// that a refused port, a name that does not resolve or port 0 is not probed
// (and written about) at wire speed.
inline constexpr std::chrono::milliseconds kProbeSpacing{125};

// A duration as whole milliseconds, to the nearest one (halves round up).
std::int64_t ElapsedMilliseconds(ProbeClock::duration elapsed);

// "Reply from <host>:<port> OK. Time=<ms>ms", the milliseconds zero-padded
// to at least three digits.
std::string ReplyLine(std::string_view host, std::uint16_t port, ProbeClock::duration elapsed);

// "Not response with timeout=<connect timeout>".
std::string NoResponseLine(std::int32_t connectTimeout);

// Ends the connection that a probe may have left up, whatever became of the
// probe. The library keeps a connection whose connected check failed (a
// receive failure other than a reset, say) open; left so, every later
// Connect would fail with "Already connected.". A failure of this
// Disconnect, which closes all the same, adds nothing to what the probe
// already reports.
template <class Client>
void DisconnectQuietly(Client& client) {
  try {
    client.Disconnect();
  } catch (const Exception&) {
  }
}

// One probe. The time reported is the client's ConnectDuration: the
// handshake alone, without the name lookup, the socket set-up or anything
// else that Connect does. A failure of the family rooted at Exception,
// raised anywhere in the probe (also while the reply line is written),
// becomes the probe's line: its message unchanged. Every probe ends with the
// client disconnected. A failure while writing that line escapes. The reply
// line shows `shownHost`, the host as it was typed.
template <class Client>
void RunOneProbe(Client& client, ProbeEnvironment& environment, std::string_view shownHost) {
  try {
    client.SetConnectTimeout(kProbeConnectTimeout);
    client.Connect();
    const ProbeClock::duration handshake = client.ConnectDuration();
    if (client.IsConnected()) {
      client.Disconnect();
      environment.WriteLine(ReplyLine(shownHost, client.Port(), handshake));
      environment.PauseUntil(environment.Now() + kReplyPause);
    } else {
      environment.WriteLine(NoResponseLine(client.ConnectTimeout()));
    }
  } catch (const Exception& failure) {
    DisconnectQuietly(client);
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

}  // namespace vantick::probe
