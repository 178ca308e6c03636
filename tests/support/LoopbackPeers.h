// Real TCP peers on 127.0.0.1 (or ::1) for the tests of the stack, the connection and
// the tool. Each peer listens on a port that the system chooses and serves on
// a background thread of its own; destroying it stops the thread and closes
// every socket it holds. The peers use raw OS sockets (PeerSockets.h), never
// the stack under test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerSockets.h"

enum class PeerBehaviour {
  Silent,       // accepts and holds the connection open, sending nothing
  Greeting,     // accepts, sends greetingBytes bytes, holds the connection open
  CloseAtOnce,  // accepts and closes at once: the client reads 0 (end of stream)
  Reset,        // accepts and resets: the client's receive fails with 10054
  NeverAnswers  // a full accept queue drops every SYN: a connect blocks
};

class LoopbackPeer {
 public:
  // Every greeting byte has this value.
  static constexpr std::uint8_t kGreetingByte = 'G';

  explicit LoopbackPeer(PeerBehaviour behaviour, std::size_t greetingBytes = 0);
  // A Greeting peer whose greeting is `greeting`, byte for byte.
  explicit LoopbackPeer(const std::string& greeting);
  // A peer on the loopback address of `family`. NeverAnswers is for IPv4
  // only (std::invalid_argument).
  LoopbackPeer(PeerBehaviour behaviour, peer_sockets::PeerFamily family);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Connections accepted so far (always 0 for NeverAnswers).
  int Accepted() const { return accepted_.load(); }
  // True once `count` connections have been fully handled (accepted and, for
  // CloseAtOnce, Reset and Greeting, closed, reset or greeted); false when
  // that has not happened within `limit`.
  bool WaitHandled(int count, std::chrono::milliseconds limit) const;
  // Where each connection accepted so far came from, in the order accepted
  // (PeerSockets.h's RemoteAddressOf).
  std::vector<std::string> ClientAddresses() const;

 private:
  LoopbackPeer(PeerBehaviour behaviour, std::vector<std::uint8_t> greeting, peer_sockets::PeerFamily family);
  void Serve();
  void Handle(peer_sockets::PeerSocket connection);

  const PeerBehaviour behaviour_;
  const std::vector<std::uint8_t> greeting_;
  std::uint16_t port_ = 0;
  peer_sockets::PeerSocket listener_ = peer_sockets::kNoSocket;
  // Connections held open, and for NeverAnswers the fixture's own connects
  // that fill the accept queue.
  std::vector<peer_sockets::PeerSocket> held_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex handledMutex_;
  std::vector<std::string> clientAddresses_;
  mutable std::condition_variable handledChanged_;
  int handled_ = 0;
  std::thread server_;
};

// A socket bound to 127.0.0.1 that does not listen: while it lives, its port
// is taken and a connect to it is refused (10061).
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  peer_sockets::PeerSocket socket_ = peer_sockets::kNoSocket;
};
