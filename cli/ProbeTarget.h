// What the options form probes: one host and port, one probe at a time.
// The real one is a TCP client (ClientProbe); tests put a scripted one in
// its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Options.h"
#include "ProbeResult.h"

namespace vantick::cli {

struct ProbeTargetSettings {
  std::string host;  // as the client takes it
  std::int32_t port = 0;  // the port text's value; its low 16 bits are the port
  TIdIPVersion family = Id_IPv4;
  std::int32_t connectTimeoutMs = engine::kDefaultConnectTimeoutMs;
  // Look a name up before every probe; otherwise only until a lookup has
  // given an address, which the later probes connect to.
  bool lookUpEveryProbe = false;
  engine::LocalEnd local;
  engine::PhaseSettings phases{};
  TlsOptions tls{};
};

class ProbeTarget {
 public:
  virtual ~ProbeTarget() = default;
  // One probe, which ends with the connection closed again. Every failure
  // of the probe is part of the result; nothing raises.
  virtual ProbeResult Probe() = 0;
};

// Makes the target of a run. May raise, like the creation of a client.
using ProbeTargetFactory = std::function<std::unique_ptr<ProbeTarget>(const ProbeTargetSettings&)>;

}  // namespace vantick::cli
