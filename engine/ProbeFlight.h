// One probe between its two steps, over a client and a stack handler of its
// own, as the reactor drives it. Kept apart from the reactor so that the
// library's headers and Asio's never meet in one translation unit (the
// Windows headers that Asio brings in define Winsock names as macros).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "IdIPAddress.h"
#include "Probe.h"

namespace vantick::engine {

// How a TLS phase checks its peer.
struct TlsSettings {
  // The name sent as SNI and checked; empty: the host, when it is a name.
  std::string peerName;
  // Certificates trusted beside the system's store; empty for none.
  std::string caFile;
  TIdTLSVerify verify = TIdTLSVerify::Required;
};

// What one probe connects to: an address already resolved (and, for the
// prober, checked), never looked up again.
struct ProbeJob {
  TIdIPAddress address;
  // What the client is given as its host: the address's text, or the name
  // that gave it.
  std::string host;
  // The low 16 bits are the port, as the client keeps them.
  std::int32_t port = 0;
  std::int32_t limitMs = kDefaultConnectTimeoutMs;
  LocalEnd local;
  // The steps after the connect, all within limitMs.
  PhaseSettings phases{};
  TlsSettings tls{};
};

// The socket a probe in flight waits on, and for what.
struct FlightWait {
  std::uintptr_t socket = 0;
  // Readable or Writable; a connect waits for Writable (and its error).
  PhaseWait what = PhaseWait::Writable;
};

class ProbeFlight {
 public:
  // Makes the client and its handler. Raises only what creating a client
  // raises (memory).
  explicit ProbeFlight(const ProbeJob& job);
  ~ProbeFlight();
  ProbeFlight(const ProbeFlight&) = delete;
  ProbeFlight& operator=(const ProbeFlight&) = delete;

  // The probe's steps (Probe::Start, and Probe::Continue that only looks);
  // true once it has ended. Neither raises: a failure is the result.
  bool Start();
  bool Continue();

  // The socket to wait on before the next step: its connect under way
  // (writable), or its phases (readable or writable); empty once the probe
  // has ended, or when it has no socket to wait on.
  std::optional<FlightWait> Waiting() const;
  bool IsIPv6() const;

  const ProbeResult& Result() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vantick::engine
