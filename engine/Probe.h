// The one probe of a TCP target: the library's client connects under the
// probe's limit, the outcome is told from the connect and the connected
// check, and the connection is closed again. The plain form, the options
// form and the prober service all probe through here, and nothing else
// connects or classifies.
//
// A probe runs in two steps, so that one thread can drive many: Start sets
// the limit and starts the connect, Continue waits for its end. Run is the
// one-thread way of driving it: the library's own Connect, whose wait is
// made of the same steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "IdException.h"
#include "IdSSLIOHandlerSocket.h"
#include "IdStack.h"
#include "ProbePhases.h"
#include "Rtl/RtlException.h"

namespace vantick::engine {

// The connect limit of a probe, in milliseconds, unless the user sets
// another. The client enforces it (TIdIOHandlerStack's timed connect).
inline constexpr std::int32_t kDefaultConnectTimeoutMs = 2000;

enum class ProbeOutcome {
  Reply,       // connected, and still connected when checked
  NoResponse,  // connected, but the peer had closed or reset already
  Timeout,     // no answer within the connect limit
  Error        // any other failure: a socket error, a name that does not resolve, port 0
};
inline constexpr ProbeOutcome kProbeOutcomes[] = {ProbeOutcome::Reply, ProbeOutcome::NoResponse,
                                                  ProbeOutcome::Timeout, ProbeOutcome::Error};

// "reply", "no_response", "timeout", "error": the outcome in JSON lines and
// in the prober's metrics.
std::string_view OutcomeName(ProbeOutcome outcome);

// 4 or 6, as people and JSON write a family.
// "IPv4" or "IPv6", as usage errors and reasons name a family.
const char* FamilyName(TIdIPVersion family);
int FamilyNumber(TIdIPVersion family);

// What a probe's socket is tied to before its connect.
struct LocalEnd {
  // A numeric address of the target's family, bound before the connect;
  // empty for the system's choice.
  std::string address;
  // The network interface the socket sends through; empty for none.
  std::string interfaceName;
};

struct ProbeSettings {
  // The limit of the whole probe: the connect and the phases after it.
  std::int32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
  PhaseSettings phases{};
};

// Where a probe ended: a failure's step, or the last step of a reply.
enum class ProbePhase { Connect, Tls, FirstByte };

// A failure after the connect that is neither a time-out nor a socket
// error: its own outcome in the lines and the JSON.
enum class PhaseFailure { None, TlsFailure, UnexpectedReply };

// "tls_failure", "unexpected_reply"; empty for None.
std::string_view PhaseFailureName(PhaseFailure failure);

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::Error;
  // The handshake alone, for a reply and "Not response".
  std::chrono::nanoseconds connectTime{};
  // The name lookup, when the host was a name.
  std::optional<std::chrono::nanoseconds> lookupTime;
  // The address connected to, or tried, as the library writes it; empty when
  // the probe did not get that far.
  std::string address;
  TIdIPVersion family = Id_IPv4;
  // For an error: the socket error code, when the failure has one.
  std::optional<int> errorCode;
  // For a time-out and an error: the failure's message, as the text lines
  // write it (a socket error's two lines are joined by CR LF).
  std::string message;
  // How many times the SYN was sent again, as the kernel tells it once the
  // connect completed or timed out; empty where the system does not tell
  // (never 0 by guess), and for a probe that ended otherwise.
  std::optional<std::uint32_t> synRetransmits;
  // The kernel's round-trip time of the handshake, for a connect whose SYN
  // went out once only: after a retransmission the kernel's sample covers
  // the last SYN alone, which would read as a fast connect.
  std::optional<std::chrono::microseconds> kernelRtt;

  ProbePhase phase = ProbePhase::Connect;
  PhaseFailure phaseFailure = PhaseFailure::None;
  // The handshake alone, after a TLS handshake that succeeded.
  std::optional<std::chrono::nanoseconds> tlsTime;
  // What the handshake learnt, also when it failed (verifyError then).
  std::optional<TIdTLSSessionInfo> tls;
  // Whole days from the handshake to the certificate's notAfter, rounded
  // down (negative once it has expired).
  std::optional<std::int64_t> certDaysLeft;
  // From the end of the connect (and TLS) to the peer's first bytes.
  std::optional<std::chrono::nanoseconds> firstByteTime;
  // The peer's first line, raw bytes without its CR LF, when it was read.
  std::optional<std::string> firstLine;

  // True when the kernel told of at least one SYN sent again.
  bool SynRetransmitted() const { return synRetransmits.value_or(0) > 0; }
};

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

// One probe with a client of the caller's, which keeps the target (host,
// port, family) from one probe to the next. Client is TIdTCPClient, or a
// scripted stand-in in tests.
template <class Client>
class Probe {
 public:
  Probe(Client& client, const ProbeSettings& settings) : client_(client), settings_(settings) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Sets the limit and starts the connect; true when the probe has ended.
  bool Start() {
    return Begin([this] { return client_.StartConnect(); });
  }

  // Waits at most `ms` (0 looks once) for the connect's end; true when the
  // probe has ended. The client enforces the limit. Once the connect has
  // ended, the phases run in steps: each Continue then looks once, and
  // Waiting tells what for; past the probe's limit, the phase under way
  // times out.
  bool Continue(std::int32_t ms) {
    if (phases_) return Guarded([this] { return PhaseStep(); });
    return Step([this, ms] { return client_.ContinueConnect(ms); });
  }

  // Both steps on the calling thread, with the client's own wait; the
  // phases block on it too.
  ProbeResult Run() {
    driving_ = Driving::Blocking;
    Begin([this] {
      client_.Connect();
      return true;
    });
    driving_ = Driving::InSteps;
    return result_;
  }

  // What the probe waits for while its phases run in steps, on the client's
  // socket; Nothing during the connect (ConnectingSocket) and at the end.
  PhaseWait Waiting() const { return phases_ ? wait_ : PhaseWait::Nothing; }

  // What the probe found out, once a step gave true.
  const ProbeResult& Result() const { return result_; }

 private:
  enum class Driving { InSteps, Blocking };

  // A new probe: a fresh result, the limit set, then `connect` (the first
  // step, or the whole connect).
  template <class ConnectStart>
  bool Begin(ConnectStart connect) {
    result_ = ProbeResult{};
    phases_.reset();
    result_.family = client_.IPVersion();
    begun_ = std::chrono::steady_clock::now();
    return Step([this, &connect] {
      client_.SetConnectTimeout(settings_.connectTimeoutMs);
      return connect();
    });
  }

  std::chrono::steady_clock::time_point Deadline() const {
    return begun_ + std::chrono::milliseconds(settings_.connectTimeoutMs > 0 ? settings_.connectTimeoutMs
                                                                              : kDefaultConnectTimeoutMs);
  }

  // Runs one step of the connect. Once the connect has ended: the handshake
  // time, then the phases, or the connected check that tells a reply
  // (disconnected again) from "Not response".
  template <class ConnectStep>
  bool Step(ConnectStep step) {
    return Guarded([this, &step] {
      if (!step()) return false;
      result_.connectTime = client_.ConnectDuration();
      if constexpr (requires { client_.IOHandler(); }) {
        if (settings_.phases.Any()) {
          // The phases decide: a reply once they all passed, with no
          // connected check after them (a greeter may well have closed).
          if (driving_ == Driving::Blocking) {
            RunPhases(*client_.IOHandler(), settings_.phases, Deadline(), result_);
            return PhasesPassed();
          }
          phases_.emplace(*client_.IOHandler(), settings_.phases, result_);
          wait_ = phases_->Begin();
          if (wait_ == PhaseWait::Nothing) return PhasesPassed();
          return false;
        }
      }
      if (client_.IsConnected()) {
        client_.Disconnect();
        result_.outcome = ProbeOutcome::Reply;
      } else {
        result_.outcome = ProbeOutcome::NoResponse;
      }
      return Ended();
    });
  }

  // One look at the phase under way; past the limit, its time-out.
  bool PhaseStep() {
    wait_ = phases_->Step();
    if (wait_ == PhaseWait::Nothing) return PhasesPassed();
    if (std::chrono::steady_clock::now() >= Deadline()) phases_->Expire();
    return false;
  }

  bool PhasesPassed() {
    phases_.reset();
    DisconnectQuietly(client_);
    result_.outcome = ProbeOutcome::Reply;
    return Ended();
  }

  // Runs `body`; a failure of the family rooted at Exception is the
  // outcome, after which the client is disconnected. Every probe ends with
  // the connection closed.
  template <class Body>
  bool Guarded(Body body) {
    try {
      return body();
    } catch (const EIdConnectTimeout& failure) {
      Failed(ProbeOutcome::Timeout, std::nullopt, failure);
    } catch (const EIdReadTimeout& failure) {
      Failed(ProbeOutcome::Timeout, std::nullopt, failure);
    } catch (const EIdTLSError& failure) {
      result_.phaseFailure = PhaseFailure::TlsFailure;
      Failed(ProbeOutcome::Error, std::nullopt, failure);
      result_.message = "TLS handshake failed: " + result_.message;
    } catch (const EIdUnexpectedReply& failure) {
      result_.phaseFailure = PhaseFailure::UnexpectedReply;
      Failed(ProbeOutcome::Error, std::nullopt, failure);
    } catch (const EIdSocketErrorBase& failure) {
      Failed(ProbeOutcome::Error, failure.ErrorCode(), failure);
    } catch (const Exception& failure) {
      Failed(ProbeOutcome::Error, std::nullopt, failure);
    }
    phases_.reset();
    return Ended();
  }

  // What the client found out on the way, also when the probe failed.
  bool Ended() {
    const auto& connect = client_.LastConnect();
    result_.address = connect.address;
    result_.lookupTime = connect.lookupDuration;
    if (connect.tcpInfo) {
      result_.synRetransmits = connect.tcpInfo->synRetransmits;
      if (connect.tcpInfo->synRetransmits == 0) result_.kernelRtt = connect.tcpInfo->roundTrip;
    }
    return true;
  }

  void Failed(ProbeOutcome outcome, std::optional<int> code, const Exception& failure) {
    result_.outcome = outcome;
    result_.errorCode = code;
    result_.message = failure.Message();
    DisconnectQuietly(client_);
  }

  Client& client_;
  const ProbeSettings settings_;
  Driving driving_ = Driving::InSteps;
  std::chrono::steady_clock::time_point begun_{};
  ProbeResult result_;
  // The phases under way in steps; they refer to settings_ and result_.
  std::optional<PhaseSteps> phases_;
  PhaseWait wait_ = PhaseWait::Nothing;
};

// One probe on the calling thread.
template <class Client>
ProbeResult RunProbe(Client& client, const ProbeSettings& settings) {
  return Probe<Client>(client, settings).Run();
}

}  // namespace vantick::engine
