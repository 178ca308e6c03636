/*
 * Builds a client and its handler from a job and drives one probe on them without blocking in
 * Continue. The constructor only configures; Start begins the connect, after which the caller
 * alternates between waiting on the socket that Waiting names and calling Continue, until a step
 * returns true. Result then holds what was found.
 */
#include "ProbeFlight.h"

#include "IdIOHandlerStack.h"
#include "IdSSLIOHandlerSocket.h"
#include "IdTCPClient.h"

namespace vantick::engine {

// The order of members matters: the probe keeps a reference to the client, so the client is built
// before it and destroyed after it.
struct ProbeFlight::Parts {
  explicit Parts(const ProbeJob& job)
      : client(TIdTCPClient::Create()), probe(*client, ProbeSettings{job.limitMs, job.phases}), ipv6(job.address.Version() == Id_IPv6) {}
  std::unique_ptr<TIdTCPClient> client;
  Probe<TIdTCPClient> probe;
  const bool ipv6;
};

ProbeFlight::ProbeFlight(const ProbeJob& job) : parts_(std::make_unique<Parts>(job)) {
  TIdTCPClient& client = *parts_->client;
  // The client owns the handler, which connects to the address as it is,
  // as the prober's own probe does.
  TIdIOHandlerStack* handler = nullptr;
  // The handler's type must follow job.phases.tls, because the TLS phase casts the handler and
  // raises an assertion on any other type.
  if (job.phases.tls) {
    TIdSSLIOHandlerSocket* tls = TIdSSLIOHandlerSocket::Create(client);
    tls->PeerName = job.tls.peerName;
    tls->CAFile = job.tls.caFile;
    tls->Verify = job.tls.verify;
    handler = tls;
  } else {
    handler = TIdIOHandlerStack::Create(client);
  }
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

std::optional<FlightWait> ProbeFlight::Waiting() const {
  TIdTCPClient& client = *parts_->client;
  const PhaseWait phase = parts_->probe.Waiting();
  // Once the phases run, the socket comes from the handler; before that, from the connect under
  // way.
  if (phase != PhaseWait::Nothing) {
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(client.IOHandler());
    if (handler == nullptr || handler->SocketHandle() == nullptr) return std::nullopt;
    return FlightWait{static_cast<std::uintptr_t>(handler->SocketHandle()->OsSocket()), phase};
  }
  const TIdStackSocketHandle handle = client.ConnectingSocket();
  if (handle == Id_INVALID_SOCKET) return std::nullopt;
  return FlightWait{static_cast<std::uintptr_t>(handle), PhaseWait::Writable};
}

bool ProbeFlight::IsIPv6() const { return parts_->ipv6; }

const ProbeResult& ProbeFlight::Result() const { return parts_->probe.Result(); }

}  // namespace vantick::engine
