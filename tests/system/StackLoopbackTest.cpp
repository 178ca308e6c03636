// The platform's socket stack against real sockets on 127.0.0.1. Nothing
// here is specific to one operating system.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdStack.h"
#include "IdStackBSDBase.h"
#include "LoopbackPeers.h"
#include "Rtl/RtlException.h"
#include "StackSeam.h"
#include "StackTestSupport.h"

namespace {

using namespace std::chrono_literals;

using StackLoopback = LiveStack;

// The type is checked before the release, because ReleaseStack leaves SharedStack null and a
// dynamic_cast of a null pointer would give null whatever the class was.
TEST_F(StackLoopback, SharedStackIsThePlatformsBSDStack) {
  EXPECT_NE(dynamic_cast<TIdStackBSDBase*>(SharedStack), nullptr);
  ReleaseStack();
  EXPECT_EQ(SharedStack, nullptr) << "a destroyed stack must not stay reachable";
}

TEST_F(StackLoopback, BindToAnyAddressAndPortZeroLetsTheSystemChoose) {
  OwnedSocket socket(NewTcpSocket());
  Stack().Bind(socket, TIdIPAddress::Any(Id_IPv4), 0);
  TIdIPAddress address;
  std::uint16_t port = 0;
  Stack().GetLocalAddress(socket, address, port);
  EXPECT_EQ(address.Text(), "0.0.0.0");
  EXPECT_NE(port, 0);
  EXPECT_EQ(address.Version(), Id_IPv4);
}

TEST_F(StackLoopback, BindToAnAddressTextUsesIt) {
  OwnedSocket socket(NewTcpSocket());
  Stack().Bind(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), 0);
  TIdIPAddress address;
  std::uint16_t port = 0;
  Stack().GetLocalAddress(socket, address, port);
  EXPECT_EQ(address.Text(), "127.0.0.1");
  EXPECT_NE(port, 0);
}

TEST_F(StackLoopback, BindToAPortInUseRaises10048) {
  // This object has to live until the Bind has failed: 10048 is expected only while something else
  // occupies the port.
  RefusedPort taken;
  OwnedSocket socket(NewTcpSocket());
  ExpectSocketError(
      [&] { Stack().Bind(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), taken.Port()); }, 10048,
      "Socket Error # 10048\r\nAddress already in use.");
}

TEST_F(StackLoopback, ConnectToARefusedPortRaises10061WithTheTwoLineMessage) {
  RefusedPort refused;
  OwnedSocket socket(NewTcpSocket());
  // The expected message has two lines joined by CR LF: the number, then the text for that number.
  // Both the code and the whole message are compared.
  ExpectSocketError(
      [&] { Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), refused.Port()); },
      10061, "Socket Error # 10061\r\nConnection refused.");
}

TEST_F(StackLoopback, TheTcpConnectFiguresAreWhatTheSystemTells) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(NewTcpSocket());
  Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), peer.Port());
  // The stack's figures are compared with a second reading of the same socket made by the test's
  // own helper. Both are taken after the connect has completed, so the count of repeated SYNs can
  // no longer change between them.
  const std::optional<TIdTcpConnectInfo> info = Stack().ReadTcpConnectInfo(socket);
  const std::optional<std::uint32_t> system = SystemSynRetransmits(socket);
  // Absent exactly where the system does not tell (an older Windows, an
  // emulator without the call); never a 0 that nobody measured.
  ASSERT_EQ(info.has_value(), system.has_value());
  // Both readings are absent here, which the assertion above has accepted as agreement, so nothing
  // is left to compare.
  if (!info) return;
  EXPECT_EQ(info->synRetransmits, *system);
  EXPECT_EQ(info->synRetransmits, 0u) << "a clean connect on loopback";
  // The round trip is optional in its own right and may be missing although the retransmit count
  // is there. One second is a deliberately wide bound for loopback.
  if (info->roundTrip) {
    EXPECT_GE(info->roundTrip->count(), 0);
    EXPECT_LT(*info->roundTrip, std::chrono::seconds(1));
  }
}

TEST_F(StackLoopback, TheTcpConnectFiguresOfNoSocketAreAbsent) {
  // An invalid handle gives an empty optional rather than an exception, so a caller can ask for
  // the figures without a guard.
  EXPECT_FALSE(Stack().ReadTcpConnectInfo(Id_INVALID_SOCKET).has_value());
}

TEST_F(StackLoopback, ConnectedSocketReportsBothEnds) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(NewTcpSocket());
  Stack().Bind(socket, TIdIPAddress::Any(Id_IPv4), 0);
  Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), peer.Port());

  TIdIPAddress address;
  std::uint16_t port = 0;
  Stack().GetPeerAddress(socket, address, port);
  EXPECT_EQ(address.Text(), "127.0.0.1");
  EXPECT_EQ(port, peer.Port());
  EXPECT_EQ(address.Version(), Id_IPv4);

  // The local port gets a variable of its own, while address is reused and overwritten by the next
  // call. The checks on the peer's end therefore have to come before it.
  std::uint16_t localPort = 0;
  Stack().GetLocalAddress(socket, address, localPort);
  EXPECT_EQ(address.Text(), "127.0.0.1");
  EXPECT_NE(localPort, 0);
  EXPECT_TRUE(peer.WaitHandled(1, 5s));
}

TEST_F(StackLoopback, ConnectWithAnEmptyAddressIsABadNumber) {
  OwnedSocket socket(NewTcpSocket());
  // The text is read before the connect, and fails there.
  EXPECT_THROW(Stack().Connect(socket, TIdIPAddress::Parse("", Id_IPv4), 80), EConvertError);
}

TEST_F(StackLoopback, PeerAddressOfAnUnconnectedSocketRaises10057) {
  OwnedSocket socket(NewTcpSocket());
  TIdIPAddress address = TIdIPAddress::Parse("192.0.2.1", Id_IPv4);
  std::uint16_t port = 7;
  ExpectSocketError([&] { Stack().GetPeerAddress(socket, address, port); }, 10057,
                    "Socket Error # 10057\r\nSocket is not connected.");
  EXPECT_EQ(address.Text(), "192.0.2.1");
  EXPECT_EQ(port, 7);
}

TEST_F(StackLoopback, DisconnectOfAClosedHandleRaisesNothing) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  // A plain handle is kept instead of an OwnedSocket, because Disconnect itself closes it and an
  // owner would try to close the same number again at the end of the scope.
  const TIdStackSocketHandle handle = ConnectedSocket(peer.Port());
  // Once the peer has accepted, its thread opens no descriptor that could
  // take over the number of the handle closed below.
  ASSERT_TRUE(peer.WaitHandled(1, 5s));
  EXPECT_NO_THROW(Stack().Disconnect(handle));
  // The handle is closed now: a call on it fails, a second Disconnect does not.
  TIdIPAddress address;
  std::uint16_t port = 0;
  EXPECT_THROW(Stack().GetLocalAddress(handle, address, port), EIdSocketError);
  EXPECT_NO_THROW(Stack().Disconnect(handle));
  EXPECT_NO_THROW(Stack().Disconnect(Id_INVALID_SOCKET));
}

TEST_F(StackLoopback, AnUnknownIPVersionIsRefusedEverywhere) {
  // The value 7 is neither Id_IPv4 nor Id_IPv6. The cast lets it pass the compiler, so the refusal
  // has to happen at run time.
  const auto bad = static_cast<TIdIPVersion>(7);
  const auto options = Stack().Options();
  OwnedSocket socket(NewTcpSocket());
  EXPECT_THROW(Stack().CreateSocket(options.sockStream, options.ipprotoTcp, bad, false),
               EIdIPVersionUnsupported);
  EXPECT_THROW(Stack().Bind(socket, TIdIPAddress::Any(bad), 0), EIdIPVersionUnsupported);
  EXPECT_THROW(Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", bad), 1), EIdIPVersionUnsupported);
  EXPECT_THROW(Stack().LookupHostAddress("127.0.0.1", bad), EIdIPVersionUnsupported);
  // Sixteen bytes are the full length of an IPv6 address, so the version is what gets refused here
  // and not a short buffer.
  EXPECT_THROW(TIdIPAddress::FromBytes(bad, std::vector<std::uint8_t>(16)), EIdIPVersionUnsupported);
  EXPECT_THROW(TIdIPAddress::Parse("1.2.3.4", bad), EIdIPVersionUnsupported);
}

TEST_F(StackLoopback, IPv6SocketBindsToTheIPv6AnyAddress) {
  TIdStackSocketHandle handle = Id_INVALID_SOCKET;
  // Only the creation of the socket may skip the test. Once a handle exists, a failure in Bind or
  // GetLocalAddress counts as a failure of the stack, so those calls stay outside the try block.
  try {
    handle = NewTcpSocket(Id_IPv6);
  } catch (const EIdSocketError& e) {
    GTEST_SKIP() << "no IPv6 on this machine: " << e.Message();
  }
  OwnedSocket socket(handle);
  Stack().Bind(socket, TIdIPAddress::Any(Id_IPv6), 0);
  TIdIPAddress address;
  std::uint16_t port = 0;
  Stack().GetLocalAddress(socket, address, port);
  // The text form writes all eight groups and does not shorten zeros to a double colon.
  EXPECT_EQ(address.Text(), "0:0:0:0:0:0:0:0");
  EXPECT_NE(port, 0);
  EXPECT_EQ(address.Version(), Id_IPv6);
}

TEST_F(StackLoopback, NumericHostLookupNeedsNoNameService) {
  EXPECT_EQ(Stack().LookupHostAddress("127.0.0.1", Id_IPv4).Text(), "127.0.0.1");
}

TEST_F(StackLoopback, HostNotFoundHasItsOwnText) {
  // The number line is present for each code, and the text follows only where there is one. Code
  // 11004 has none, so its message ends right after the CR LF, while 11001 and 10061 continue with
  // their text.
  EXPECT_EQ(Stack().SocketErrorMessage(11001), "Socket Error # 11001\r\nHost not found.");
  EXPECT_EQ(Stack().SocketErrorMessage(11004), "Socket Error # 11004\r\n");
  EXPECT_EQ(Stack().SocketErrorMessage(10061), "Socket Error # 10061\r\nConnection refused.");
}

TEST_F(StackLoopback, SocketOptionsRoundTrip) {
  const auto options = Stack().Options();
  OwnedSocket socket(NewTcpSocket());
  EXPECT_EQ(Stack().ReadSocketOption(socket, options.solSocket, options.soType),
            options.sockStream);
  Stack().WriteSocketOption(socket, options.ipprotoTcp, options.tcpNoDelay, 1);
  // An enabled flag is compared with 0 and not with 1, because systems may report any nonzero
  // value for an option that is on. Switched off, it has to read exactly 0.
  EXPECT_NE(Stack().ReadSocketOption(socket, options.ipprotoTcp, options.tcpNoDelay), 0);
  Stack().WriteSocketOption(socket, options.ipprotoTcp, options.tcpNoDelay, 0);
  EXPECT_EQ(Stack().ReadSocketOption(socket, options.ipprotoTcp, options.tcpNoDelay), 0);
}

TEST_F(StackLoopback, OptionOnAClosedHandleRaises) {
  const auto options = Stack().Options();
  // The handle has no owner because RawClose ends its life on the next line. The two option calls
  // then use a number that no longer stands for a socket.
  TIdStackSocketHandle handle = NewTcpSocket();
  Stack().RawClose(handle);
  EXPECT_THROW(Stack().ReadSocketOption(handle, options.solSocket, options.soType),
               EIdSocketError);
  EXPECT_THROW(Stack().WriteSocketOption(handle, options.solSocket, options.soReuseAddr, 1),
               EIdSocketError);
}

TEST_F(StackLoopback, ReceiveFromEachKindOfPeer) {
  {
    // Each block has its own peer and socket. The socket is declared last and so is destroyed
    // first, before its peer goes away.
    LoopbackPeer peer(PeerBehaviour::Greeting, 5);
    OwnedSocket socket(ConnectedSocket(peer.Port()));
    ASSERT_TRUE(peer.WaitHandled(1, 5s));
    std::vector<std::uint8_t> buffer(16);
    int total = 0;
    // TCP keeps no message borders, so the five bytes may arrive in pieces. If the first call
    // returns 2, the next one writes at offset 2 with room for 14, and the loop ends once total
    // reaches 5.
    while (total < 5) {
      const int got = Stack().Receive(socket, buffer.data() + total, 16 - total);
      // This has to be an assertion: a result of 0 would leave total unchanged and the loop would
      // never end.
      ASSERT_GT(got, 0);
      total += got;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 5),
              std::vector<std::uint8_t>(5, LoopbackPeer::kGreetingByte));
  }
  {
    LoopbackPeer peer(PeerBehaviour::CloseAtOnce);
    OwnedSocket socket(ConnectedSocket(peer.Port()));
    std::uint8_t byte = 0;
    EXPECT_EQ(Stack().Receive(socket, &byte, 1), 0) << "a closed peer reads as end of stream";
  }
  {
    LoopbackPeer peer(PeerBehaviour::Reset);
    OwnedSocket socket(ConnectedSocket(peer.Port()));
    std::uint8_t byte = 0;
    // A reset is an error and is raised, unlike the orderly close above, which returns 0.
    ExpectSocketError([&] { Stack().Receive(socket, &byte, 1); }, 10054,
                      "Socket Error # 10054\r\nConnection reset by peer.");
  }
}

TEST_F(StackLoopback, SendReachesThePeerAndFailsAfterShutdown) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(Stack().Send(socket, bytes, 3), 3);
  // Only the sending direction is ended and the handle stays open. The next Send therefore fails
  // with 10058, not with the code of a closed handle.
  Stack().RawShutdown(socket, 1);  // stop sending (SHUT_WR and SD_SEND are both 1)
  ExpectSocketError([&] { Stack().Send(socket, bytes, 3); }, 10058,
                    "Socket Error # 10058\r\nCannot send or receive after socket is closed.");
}

TEST_F(StackLoopback, ListenAndAccept) {
  OwnedSocket listener(NewTcpSocket());
  Stack().Bind(listener, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), 0);
  // The queue lets the client connect before Accept is called. The system completes the connection
  // on its own, so one thread can play both sides.
  Stack().Listen(listener, 4);
  TIdIPAddress address;
  std::uint16_t listenPort = 0;
  // The bind used port 0, so the client can only learn the port from the listening socket.
  Stack().GetLocalAddress(listener, address, listenPort);

  OwnedSocket client(ConnectedSocket(listenPort));
  std::uint16_t clientPort = 0;
  Stack().GetLocalAddress(client, address, clientPort);

  std::uint16_t peerPort = 0;
  OwnedSocket accepted(Stack().Accept(listener, address, peerPort));
  EXPECT_EQ(address.Text(), "127.0.0.1");
  // The far end of the accepted socket is the client's local end, so both ports have to be the
  // same number. This also shows that Accept returned this client's connection.
  EXPECT_EQ(peerPort, clientPort);
  EXPECT_EQ(address.Version(), Id_IPv4);
  const std::uint8_t byte = 42;
  ASSERT_EQ(Stack().Send(accepted, &byte, 1), 1);
  std::uint8_t received = 0;
  EXPECT_EQ(Stack().Receive(client, &received, 1), 1);
  EXPECT_EQ(received, 42);
}

TEST_F(StackLoopback, ByteOrderIsNetworkOrder) {
  const std::uint16_t port = Stack().HostToNet16(0x1234);
  // Looking at the bytes in memory makes the check independent of the host's own order. A
  // little-endian host stores 0x1234 as 34 12, so HostToNet16 has to return 0x3412 there to get 12
  // 34. A big-endian host returns the value unchanged.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&port);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  EXPECT_EQ(Stack().NetToHost16(port), 0x1234);
  const std::uint32_t word = Stack().HostToNet32(0x01020304u);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&word)[0], 0x01);
  EXPECT_EQ(Stack().NetToHost32(word), 0x01020304u);
}

TEST_F(StackLoopback, LocalHostNameIsNotEmpty) {
  EXPECT_FALSE(Stack().GetLocalHostName().empty());
}

TEST_F(StackLoopback, IsWouldBlock) {
  EXPECT_FALSE(Stack().IsWouldBlock(0));
  EXPECT_TRUE(Stack().IsWouldBlock(5));
  // For a result of -1 the thread's last socket error decides, so it is set before each call. With
  // 10035 the answer is true, while 10054 is raised as an exception instead of being answered with
  // false.
  Stack().SetLastSocketError(10035);
  EXPECT_TRUE(Stack().IsWouldBlock(-1));
  Stack().SetLastSocketError(10054);
  ExpectSocketError([&] { Stack().IsWouldBlock(-1); }, 10054);
}

TEST_F(StackLoopback, NonBlockingReceiveWouldBlock) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  // The peer never sends, so a blocking receive would hang here. In non-blocking mode it fails at
  // once, and the outcome of the raw call goes straight into IsWouldBlock with its code.
  Stack().SetBlockingMode(socket, false);
  std::uint8_t byte = 0;
  EXPECT_TRUE(Stack().IsWouldBlock(Stack().RawReceive(socket, &byte, 1, 0)));
  Stack().SetBlockingMode(socket, true);
}

// The stack's wait on one socket, as the socket handle uses it: readable
// when the peer sent, closed or reset, not while it stays silent.
TEST_F(StackLoopback, WaitReadableOnOneSocketTellsWhatThePeerDid) {
  // The field readable is both the expected answer and the choice of time limit for the case.
  struct Case {
    const char* name;
    PeerBehaviour behaviour;
    bool readable;
  };
  const Case cases[] = {
      {"silent", PeerBehaviour::Silent, false},
      {"greeting", PeerBehaviour::Greeting, true},
      {"closing", PeerBehaviour::CloseAtOnce, true},
      {"resetting", PeerBehaviour::Reset, true},
  };
  for (const Case& c : cases) {
    LoopbackPeer peer(c.behaviour, /*greetingBytes=*/3);
    OwnedSocket socket(ConnectedSocket(peer.Port()));
    // The peer must have done its part before the clock starts, so that the time measured below
    // belongs to the wait and not to the peer's thread.
    ASSERT_TRUE(peer.WaitHandled(1, 5s)) << c.name;
    const auto started = std::chrono::steady_clock::now();
    // A readable case gets a generous 5000 ms, which it should not use up. The silent case has to
    // sit out its limit, so that is kept to 150 ms.
    EXPECT_EQ(Stack().WaitReadable(socket, c.readable ? 5000 : 150), c.readable) << c.name;
    const auto waited = std::chrono::steady_clock::now() - started;
    // The bounds leave room on both sides. Less than 4 s proves that a 5 s wait ended early, and
    // at least 100 ms of 150 allows for coarse timers.
    if (c.readable) {
      EXPECT_LT(waited, 4s) << c.name << ": the wait ends when the socket becomes readable";
    } else {
      EXPECT_GE(waited, 100ms) << c.name << ": the wait lasts its limit";
    }
    // A look without waiting gives the same answer.
    EXPECT_EQ(Stack().WaitReadable(socket, 0), c.readable) << c.name;
  }
}

// What the one-socket wait refuses, with the codes that a set wait gives.
TEST_F(StackLoopback, WaitReadableOnOneSocketRefusesWhatASetWaitRefuses) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket connected(ConnectedSocket(peer.Port()));
  // The peer's accept must come first: it would take the descriptor number
  // that the close below frees, and the wait would find a socket there.
  ASSERT_TRUE(peer.WaitHandled(1, 5s));
  const TIdStackSocketHandle closed = NewTcpSocket();
  Stack().RawClose(closed);
  struct Case {
    const char* name;
    TIdStackSocketHandle handle;
    std::int32_t timeoutMs;
    int code;
  };
  // Each case has one fault only. The negative limits are tried on a good connected socket, and
  // the unusable handles are tried with a limit of 0, so the code can be put down to that one
  // cause.
  const Case cases[] = {
      {"a negative limit other than infinite", connected, TimeoutDefault, 10022},
      {"another negative limit", connected, -7, 10022},
      {"the invalid handle", Id_INVALID_SOCKET, 0, 10022},
      {"a closed handle", closed, 0, 10038},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSocketError([&] { Stack().WaitReadable(c.handle, c.timeoutMs); }, c.code);
  }
}

// A raw call's failure comes back with its own code: whatever the thread's
// last socket error says afterwards, the check raises the call's code.
TEST_F(StackLoopback, ARawCallsFailureCarriesItsOwnCode) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  Stack().SetBlockingMode(socket, false);
  std::uint8_t byte = 0;
  // Result and code are stored together before the mode is switched back, because that call may
  // change the thread's last error. The checks further down read only the stored outcome.
  const TIdSocketResult wouldBlock = Stack().RawReceive(socket, &byte, 1, 0);
  Stack().SetBlockingMode(socket, true);
  EXPECT_EQ(wouldBlock.result, -1);
  EXPECT_EQ(wouldBlock.error, 10035);

  const TIdStackSocketHandle closed = NewTcpSocket();
  Stack().RawClose(closed);
  const TIdSocketResult closedReceive = Stack().RawReceive(closed, &byte, 1, 0);
  EXPECT_TRUE(closedReceive.Failed());
  // The exact code of a closed handle differs between systems: EBADF becomes 10009, while Winsock
  // answers 10038. The test asks only for a real code that cannot be mistaken for "would block".
  EXPECT_NE(closedReceive.error, 0);
  EXPECT_NE(closedReceive.error, 10035);

  // The thread's last error says "would block"; the outcome still raises its own code.
  Stack().SetLastSocketError(10035);
  ExpectSocketError([&] { Stack().IsWouldBlock(closedReceive); }, closedReceive.error);
  // The reverse case: the thread now claims a reset, but the stored outcome carries 10035 and
  // still answers true.
  Stack().SetLastSocketError(10054);
  EXPECT_TRUE(Stack().IsWouldBlock(wouldBlock));
  // A success carries no code.
  const TIdSocketResult shut = Stack().RawShutdown(socket, 1);
  EXPECT_EQ(shut.result, 0);
  EXPECT_EQ(shut.error, 0);
}

}  // namespace
