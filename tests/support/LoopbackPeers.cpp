#include "LoopbackPeers.h"

#include <stdexcept>
#include <utility>

namespace ps = peer_sockets;

namespace {

// How long the server thread waits for a connection before it looks at the
// stop flag again.
constexpr int kAcceptSliceMs = 50;
// A connect to a queue that is not yet full completes in microseconds on
// loopback; one still pending after this long has had its SYN dropped.
constexpr int kQueueFullEvidenceMs = 500;
// Enough attempts to fill any queue that backlog 0 allows.
constexpr int kMaxQueueFillers = 16;

}  // namespace

LoopbackPeer::LoopbackPeer(PeerBehaviour behaviour, std::size_t greetingBytes)
    : LoopbackPeer(behaviour, std::vector<std::uint8_t>(greetingBytes, kGreetingByte), ps::PeerFamily::IPv4) {}

LoopbackPeer::LoopbackPeer(const std::string& greeting)
    : LoopbackPeer(PeerBehaviour::Greeting, std::vector<std::uint8_t>(greeting.begin(), greeting.end()),
                   ps::PeerFamily::IPv4) {}

LoopbackPeer::LoopbackPeer(PeerBehaviour behaviour, ps::PeerFamily family) : LoopbackPeer(behaviour, {}, family) {}

LoopbackPeer::LoopbackPeer(PeerBehaviour behaviour, std::vector<std::uint8_t> greeting, ps::PeerFamily family)
    : behaviour_(behaviour), greeting_(std::move(greeting)) {
  // The queue filling connects to 127.0.0.1.
  if (behaviour_ == PeerBehaviour::NeverAnswers && family != ps::PeerFamily::IPv4) {
    throw std::invalid_argument("loopback peer: NeverAnswers is IPv4 only");
  }
  listener_ = ps::OpenBoundLoopback(port_, family);
  try {
    if (behaviour_ == PeerBehaviour::NeverAnswers) {
      // Backlog 0 still admits a connection or so; fill the queue with our
      // own connects until one stays pending, after which every further SYN
      // is dropped and a connect blocks.
      ps::StartListening(listener_, 0);
      for (int i = 0; i < kMaxQueueFillers; ++i) {
        const ps::PeerSocket filler = ps::StartConnect(port_);
        held_.push_back(filler);
        if (!ps::WaitConnected(filler, kQueueFullEvidenceMs)) break;
      }
      return;
    }
    ps::StartListening(listener_, 16);
    server_ = std::thread([this] { Serve(); });
  } catch (...) {
    for (const ps::PeerSocket socket : held_) ps::ClosePeerSocket(socket);
    ps::ClosePeerSocket(listener_);
    throw;
  }
}

LoopbackPeer::~LoopbackPeer() {
  stop_.store(true);
  if (server_.joinable()) server_.join();
  for (const ps::PeerSocket socket : held_) ps::ClosePeerSocket(socket);
  ps::ClosePeerSocket(listener_);
}

bool LoopbackPeer::WaitHandled(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(handledMutex_);
  return handledChanged_.wait_for(lock, limit, [&] { return handled_ >= count; });
}

std::vector<std::string> LoopbackPeer::ClientAddresses() const {
  std::lock_guard lock(handledMutex_);
  return clientAddresses_;
}

void LoopbackPeer::Serve() {
  while (!stop_.load()) {
    const ps::PeerSocket connection = ps::AcceptWithin(listener_, kAcceptSliceMs);
    if (connection == ps::kNoSocket) continue;
    std::string from = ps::RemoteAddressOf(connection);
    {
      std::lock_guard lock(handledMutex_);
      clientAddresses_.push_back(std::move(from));
    }
    accepted_.fetch_add(1);
    Handle(connection);
    {
      std::lock_guard lock(handledMutex_);
      ++handled_;
    }
    handledChanged_.notify_all();
  }
}

void LoopbackPeer::Handle(ps::PeerSocket connection) {
  switch (behaviour_) {
    case PeerBehaviour::Greeting:
      // A client that reads only part of a long greeting closes before the
      // rest is taken: the send then fails, and the peer goes on.
      ps::SendAll(connection, greeting_.data(), greeting_.size());
      held_.push_back(connection);
      return;
    case PeerBehaviour::CloseAtOnce:
      ps::ClosePeerSocket(connection);
      return;
    case PeerBehaviour::Reset:
      ps::SetResetOnClose(connection);
      ps::ClosePeerSocket(connection);
      return;
    case PeerBehaviour::Silent:
    case PeerBehaviour::NeverAnswers:
      held_.push_back(connection);
      return;
  }
}

RefusedPort::RefusedPort() { socket_ = ps::OpenBoundLoopback(port_); }

RefusedPort::~RefusedPort() { ps::ClosePeerSocket(socket_); }
