// The shared loopback fixtures behave as the other tests rely on.
#include <gtest/gtest.h>

#include <chrono>

#include "LoopbackPeers.h"
#include "PeerSockets.h"
#include "StackTestSupport.h"

namespace {

using namespace std::chrono_literals;

using LoopbackPeers = LiveStack;

TEST_F(LoopbackPeers, SilentPeerAcceptsAndHoldsTheConnection) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  EXPECT_NE(peer.Port(), 0);
  OwnedSocket first(ConnectedSocket(peer.Port()));
  OwnedSocket second(ConnectedSocket(peer.Port()));
  // A connect can succeed before the peer's side has accepted it, so the count is only read after
  // both connections were handled.
  ASSERT_TRUE(peer.WaitHandled(2, 5s));
  EXPECT_EQ(peer.Accepted(), 2);
  std::unique_ptr<TIdSocketList> list = NewSocketList();
  list->Add(first);
  EXPECT_FALSE(list->WaitReadable(200)) << "a silent peer neither sends nor closes";
}

TEST_F(LoopbackPeers, WaitHandledGivesUpAfterItsLimit) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(peer.WaitHandled(1, 100ms));
  // The bound is 10 ms below the limit to leave room for coarse timers; the check is that the wait
  // does not return at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(peer.Accepted(), 0);
}

TEST_F(LoopbackPeers, GreetingPeerSendsItsBytesAndStaysOpen) {
  LoopbackPeer peer(PeerBehaviour::Greeting, 3000);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  ASSERT_TRUE(peer.WaitHandled(1, 5s));
  std::vector<std::uint8_t> buffer(4096);
  std::size_t total = 0;
  // TCP keeps no message borders, so the 3000 bytes may arrive in several pieces and are added up
  // until they are complete.
  while (total < 3000) {
    const int got = Stack().Receive(socket, buffer.data(), static_cast<int>(buffer.size()));
    // A result of 0 means the peer closed; without this check the loop would then run forever.
    ASSERT_GT(got, 0) << "the peer closed after " << total << " bytes";
    for (int i = 0; i < got; ++i) ASSERT_EQ(buffer[static_cast<std::size_t>(i)], 'G');
    total += static_cast<std::size_t>(got);
  }
  EXPECT_EQ(total, 3000u);
  std::unique_ptr<TIdSocketList> list = NewSocketList();
  list->Add(socket);
  EXPECT_FALSE(list->WaitReadable(200)) << "nothing follows the greeting, not even a close";
}

TEST_F(LoopbackPeers, CloseAtOncePeerEndsTheStream) {
  LoopbackPeer peer(PeerBehaviour::CloseAtOnce);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  ASSERT_TRUE(peer.WaitHandled(1, 5s));
  std::uint8_t byte = 0;
  // Receive reports an orderly close as 0 bytes, not as an exception.
  EXPECT_EQ(Stack().Receive(socket, &byte, 1), 0);
}

TEST_F(LoopbackPeers, ResetPeerResetsTheConnection) {
  LoopbackPeer peer(PeerBehaviour::Reset);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  ASSERT_TRUE(peer.WaitHandled(1, 5s));
  std::uint8_t byte = 0;
  // Unlike an orderly close, a reset raises, with code 10054.
  ExpectSocketError([&] { Stack().Receive(socket, &byte, 1); }, 10054);
}

TEST_F(LoopbackPeers, NeverAnsweringPeerLeavesAConnectPending) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  const peer_sockets::PeerSocket pending = peer_sockets::StartConnect(peer.Port());
  EXPECT_FALSE(peer_sockets::WaitConnected(pending, 300));
  // This is a bare handle and not an OwnedSocket, so the test has to close it itself.
  peer_sockets::ClosePeerSocket(pending);
  EXPECT_EQ(peer.Accepted(), 0);
  EXPECT_FALSE(peer.WaitHandled(1, 50ms));
}

// The port number is copied out of the inner block, because the check after it needs the number
// once RefusedPort is destroyed. The first socket is declared after it and so is closed before the
// port is released.
TEST_F(LoopbackPeers, RefusedPortRefusesWhileItLives) {
  std::uint16_t port = 0;
  {
    RefusedPort refused;
    port = refused.Port();
    OwnedSocket socket(NewTcpSocket());
    ExpectSocketError([&] { Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), port); }, 10061);
  }
  // Once it is gone the port is free again: binding to it works.
  OwnedSocket socket(NewTcpSocket());
  EXPECT_NO_THROW(Stack().Bind(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), port));
}

}  // namespace
