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

  // The socket whose connect is under way, to wait on for writability;
  // empty once the probe has ended.
  std::optional<std::uintptr_t> ConnectingSocket() const;
  bool IsIPv6() const;

  const ProbeResult& Result() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vantick::engine
