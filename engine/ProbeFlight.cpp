#include "ProbeFlight.h"

#include "IdIOHandlerStack.h"
#include "IdTCPClient.h"

namespace vantick::engine {

struct ProbeFlight::Parts {
  explicit Parts(const ProbeJob& job)
      : client(TIdTCPClient::Create()), probe(*client, ProbeSettings{job.limitMs}), ipv6(job.address.Version() == Id_IPv6) {}
  std::unique_ptr<TIdTCPClient> client;
  Probe<TIdTCPClient> probe;
  const bool ipv6;
};

ProbeFlight::ProbeFlight(const ProbeJob& job) : parts_(std::make_unique<Parts>(job)) {
  TIdTCPClient& client = *parts_->client;
  // The client owns the handler, which connects to the address as it is,
  // as the prober's own probe does.
  TIdIOHandlerStack* handler = TIdIOHandlerStack::Create(client);
  handler->HostAddress = job.address;
  client.SetIOHandler(handler);
  client.SetIPVersion(job.address.Version());
  client.SetHost(job.host);
  client.SetPort(job.port);
  client.SetBoundIP(job.local.address);
  client.SetBoundInterface(job.local.interfaceName);
}

ProbeFlight::~ProbeFlight() = default;

bool ProbeFlight::Start() { return parts_->probe.Start(); }

bool ProbeFlight::Continue() { return parts_->probe.Continue(0); }

std::optional<std::uintptr_t> ProbeFlight::ConnectingSocket() const {
  const TIdStackSocketHandle handle = parts_->client->ConnectingSocket();
  if (handle == Id_INVALID_SOCKET) return std::nullopt;
  return static_cast<std::uintptr_t>(handle);
}

bool ProbeFlight::IsIPv6() const { return parts_->ipv6; }

const ProbeResult& ProbeFlight::Result() const { return parts_->probe.Result(); }

}  // namespace vantick::engine
