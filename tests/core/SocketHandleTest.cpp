/*
 * Exercises TIdSocketHandle without a handler above it: binding, socket options, remote addresses,
 * waiting, receiving and closing. OpenSocket first gives a handle its system socket; Bind then
 * reads the IP, Port and client port range set beforehand and writes the address it obtained back
 * into IP and Port. SetRemote has to come before Connect, which works from the stored address.
 * Ports that must be free are found at run time, with the fixture's second handle used to occupy
 * one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdSocketHandle.h"
#include "IdStack.h"
#include "LoopbackPeers.h"

namespace {

class SocketHandle : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = std::make_unique<TIdSocketHandle>(); }
  void TearDown() override {
    handle_.reset();
    blocker_.reset();
  }

  void OpenStream() { handle_->OpenSocket(SharedStack->Options().sockStream, 0); }

  // Three consecutive loopback ports that are free right now, found at run
  // time (never a fixed number).
  std::uint16_t FreeRunOfThree() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      TIdSocketHandle probe;
      probe.OpenSocket(SharedStack->Options().sockStream, 0);
      probe.IP = "127.0.0.1";
      // With Port left at 0 the system picks a free port, and Bind stores it in Port. The probe
      // must close before the trials, or base itself would count as taken.
      probe.Bind();
      const std::uint16_t base = probe.Port;
      probe.CloseSocket();
      if (base > 65533) continue;
      bool allFree = true;
      for (std::uint16_t port = base; port < base + 3 && allFree; ++port) {
        TIdSocketHandle trial;
        trial.OpenSocket(SharedStack->Options().sockStream, 0);
        trial.IP = "127.0.0.1";
        allFree = trial.TryBindPort(port);
      }
      if (allFree) return base;
    }
    // ADD_FAILURE does not return, so it fits a function with a result; the 0 then stops the
    // callers at their ASSERT_NE.
    ADD_FAILURE() << "no run of three free ports";
    return 0;
  }

  // Declared before the two handles, so it is constructed before them and destroyed after them;
  // the tests reach SharedStack during its lifetime.
  TIdStackUse stackUse_;
  std::unique_ptr<TIdSocketHandle> handle_;
  std::unique_ptr<TIdSocketHandle> blocker_;
};

TEST_F(SocketHandle, DefaultBindIsAnyAddressAndAChosenPort) {
  OpenStream();
  EXPECT_TRUE(handle_->Allocated());
  EXPECT_EQ(handle_->SocketKind(), SharedStack->Options().sockStream);
  EXPECT_TRUE(handle_->UseNagle());
  handle_->Bind();
  EXPECT_EQ(handle_->IP, "0.0.0.0");
  EXPECT_NE(handle_->Port, 0);
}

struct ReuseCase {
  TIdReuseSocket reuse;
  std::int32_t written;
};

TEST_F(SocketHandle, ReuseSocketDecidesTheAddressReuseOption) {
  const std::vector<ReuseCase> cases = {{rsTrue, 1}, {rsFalse, 0}, {rsOSDependent, 0}};
  const auto names = SharedStack->Options();
  for (const auto& c : cases) {
    TIdSocketHandle handle;
    handle.OpenSocket(names.sockStream, 0);
    // Start from the opposite value, so the bind's own write is what is read.
    handle.WriteIntOption(names.solSocket, names.soReuseAddr, c.written == 0 ? 1 : 0);
    handle.ReuseSocket = c.reuse;
    handle.Bind();
    // Compared as set or not set, since a system may report an enabled option as some other
    // non-zero number than 1.
    EXPECT_EQ(handle.ReadIntOption(names.solSocket, names.soReuseAddr) != 0, c.written != 0)
        << "reuse setting " << c.reuse;
  }
}

// With base 50000 the blocker holds 50002 and the range is 50000 to 50002. Bind tries 50002,
// fails, and takes 50001; an upward search would have ended at 50000.
TEST_F(SocketHandle, RangeModeTriesFromTheTopDownSkippingATakenPort) {
  const std::uint16_t base = FreeRunOfThree();
  ASSERT_NE(base, 0);
  blocker_ = std::make_unique<TIdSocketHandle>();
  blocker_->OpenSocket(SharedStack->Options().sockStream, 0);
  blocker_->IP = "127.0.0.1";
  blocker_->Port = static_cast<std::uint16_t>(base + 2);
  blocker_->Bind();

  OpenStream();
  handle_->IP = "127.0.0.1";
  handle_->ClientPortMin = base;
  handle_->ClientPortMax = static_cast<std::uint16_t>(base + 2);
  handle_->Bind();
  EXPECT_EQ(handle_->Port, base + 1);
}

// The given port lies outside the range base + 1 to base + 2, so ending up on it proves the range
// was ignored.
TEST_F(SocketHandle, AGivenPortWinsOverARangeAndAnIncompleteRangeIsIgnored) {
  const std::uint16_t base = FreeRunOfThree();
  ASSERT_NE(base, 0);
  OpenStream();
  handle_->IP = "127.0.0.1";
  handle_->Port = base;
  handle_->ClientPortMin = static_cast<std::uint16_t>(base + 1);
  handle_->ClientPortMax = static_cast<std::uint16_t>(base + 2);
  handle_->Bind();
  EXPECT_EQ(handle_->Port, base);

  // ClientPortMax stays unset, and half a range counts as none: the system picks the port, and
  // Bind raises no range error.
  TIdSocketHandle onlyMin;
  onlyMin.OpenSocket(SharedStack->Options().sockStream, 0);
  onlyMin.ClientPortMin = base;
  onlyMin.Bind();
  EXPECT_NE(onlyMin.Port, 0);
  EXPECT_NE(onlyMin.Port, base);
}

// An inverted range is refused with its bounds in the message. An unreadable address text surfaces
// as the general bind failure, whose text speaks of an address in use.
TEST_F(SocketHandle, BindFailuresRaiseTheirOwnTexts) {
  OpenStream();
  handle_->ClientPortMin = 6000;
  handle_->ClientPortMax = 5000;
  try {
    handle_->Bind();
    FAIL() << "an inverted range was accepted";
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), "Invalid Port Range (6000 - 5000)");
  }

  TIdSocketHandle badAddress;
  badAddress.OpenSocket(SharedStack->Options().sockStream, 0);
  badAddress.IP = "not.an.address";
  try {
    badAddress.Bind();
    FAIL() << "a bad address text was accepted";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_TRUE(badAddress.Allocated());  // the caller closes it
}

// A range whose ends are equal is valid and holds one port. When that is taken, the failure is the
// range exception, naming both ends, and not EIdCouldNotBindSocket.
TEST_F(SocketHandle, NoPortOfTheRangeFree) {
  const std::uint16_t base = FreeRunOfThree();
  ASSERT_NE(base, 0);
  blocker_ = std::make_unique<TIdSocketHandle>();
  blocker_->OpenSocket(SharedStack->Options().sockStream, 0);
  blocker_->IP = "127.0.0.1";
  blocker_->Port = base;
  blocker_->Bind();

  OpenStream();
  handle_->IP = "127.0.0.1";
  handle_->ClientPortMin = base;
  handle_->ClientPortMax = base;
  try {
    handle_->Bind();
    FAIL() << "bound a taken port";
  } catch (const EIdCanNotBindPortInRange& e) {
    EXPECT_EQ(e.Message(), "Can not bind in port range (" + std::to_string(base) + " - " +
                               std::to_string(base) + ")");
  }
}

// Setting the version the handle already has is accepted even with a socket allocated; a real
// change throws and leaves the old version in place.
TEST_F(SocketHandle, IPVersionCannotChangeWhileAllocated) {
  handle_->SetIPVersion(Id_IPv6);  // no socket: allowed
  handle_->SetIPVersion(Id_IPv4);
  OpenStream();
  EXPECT_NO_THROW(handle_->SetIPVersion(Id_IPv4));
  try {
    handle_->SetIPVersion(Id_IPv6);
    FAIL() << "changed while allocated";
  } catch (const EIdCannotSetIPVersionWhenConnected& e) {
    EXPECT_EQ(e.Message(), "Cannot change IPVersion when connected");
  }
  EXPECT_EQ(handle_->IPVersion(), Id_IPv4);
}

TEST_F(SocketHandle, UseNagleWritesNoDelayOnlyOnChange) {
  const auto names = SharedStack->Options();
  OpenStream();
  // Nagle is on from the start, so this is a change. The option has the opposite sense: turning
  // Nagle off switches no-delay on.
  handle_->SetUseNagle(false);
  EXPECT_EQ(handle_->ReadIntOption(names.ipprotoTcp, names.tcpNoDelay) != 0, true);
  handle_->SetUseNagle(true);
  EXPECT_EQ(handle_->ReadIntOption(names.ipprotoTcp, names.tcpNoDelay), 0);
}

TEST_F(SocketHandle, WaitReadableLooksOnceOrRaisesWithoutSocket) {
  try {
    handle_->WaitReadable(0);
    FAIL() << "no socket, no failure";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }

  LoopbackPeer peer(PeerBehaviour::Silent);
  OpenStream();
  handle_->Bind();
  handle_->SetRemote("127.0.0.1", peer.Port(), Id_IPv4);
  handle_->Connect();
  EXPECT_EQ(handle_->RemoteIP, "127.0.0.1");
  EXPECT_EQ(handle_->RemotePort, peer.Port());
  EXPECT_EQ(handle_->IP, "127.0.0.1");
  EXPECT_FALSE(handle_->WaitReadable(0));
}

TEST_F(SocketHandle, ReceiveGetsTheGreetingThenZeroAfterThePeerCloses) {
  LoopbackPeer peer(PeerBehaviour::CloseAtOnce);
  OpenStream();
  handle_->SetRemote("127.0.0.1", peer.Port(), Id_IPv4);
  handle_->Connect();
  ASSERT_TRUE(peer.WaitHandled(1, std::chrono::seconds(5)));
  // A peer's close also makes the socket readable. The wait therefore answers true though there is
  // no byte to read, and Receive returns 0 to mark the orderly end.
  EXPECT_TRUE(handle_->WaitReadable(5000));
  std::uint8_t buffer[16];
  EXPECT_EQ(handle_->Receive(buffer, sizeof buffer), 0);
}

TEST_F(SocketHandle, CloseSocketTwiceIsHarmlessAndKeepsAddresses) {
  OpenStream();
  handle_->Bind();
  const std::uint16_t port = handle_->Port;
  handle_->CloseSocket();
  EXPECT_FALSE(handle_->Allocated());
  EXPECT_EQ(handle_->OsSocket(), Id_INVALID_SOCKET);
  EXPECT_NO_THROW(handle_->CloseSocket());
  // Closing gives up the system socket but not the recorded address, so the port that was used can
  // still be read.
  EXPECT_EQ(handle_->Port, port);
  // Nothing is left to wait on.
  EXPECT_THROW(handle_->WaitReadable(0), EIdConnClosedGracefully);
}

TEST_F(SocketHandle, ResetForgetsAddressesAndAssignCopiesThem) {
  handle_->IP = "127.0.0.1";
  handle_->Port = 1234;
  handle_->SetRemote("127.0.0.2", 80, Id_IPv4);
  TIdSocketHandle copy;
  copy.Assign(*handle_);
  EXPECT_EQ(copy.IP, "127.0.0.1");
  EXPECT_EQ(copy.Port, 1234);
  EXPECT_EQ(copy.RemoteIP, "127.0.0.2");
  EXPECT_EQ(copy.RemotePort, 80);
  // Keep clears the remote end and leaves the local IP, Forget clears the local end as well, so
  // this order lets one handle show both.
  handle_->Reset(TIdLocalEnd::Keep);
  EXPECT_EQ(handle_->IP, "127.0.0.1");
  EXPECT_EQ(handle_->RemoteIP, "");
  EXPECT_EQ(handle_->RemotePort, 0);
  handle_->Reset(TIdLocalEnd::Forget);
  EXPECT_EQ(handle_->IP, "");
  EXPECT_EQ(handle_->Port, 0);
}

TEST_F(SocketHandle, ARemoteTextIsReadWhenItIsSetNotWhenItIsConnectedTo) {
  const struct {
    std::string text;
    TIdIPVersion version;
    // The remote address's library form; empty when the text is refused.
    std::string remote;
  } cases[] = {
      {"127.0.0.1", Id_IPv4, "127.0.0.1"},
      {"0x7F.0.0.1", Id_IPv4, "127.0.0.1"},
      {"::1", Id_IPv6, "0:0:0:0:0:0:0:1"},
      {"::ffff:127.0.0.1", Id_IPv6, "0:0:0:0:0:FFFF:7F00:1"},
      {"localhost", Id_IPv4, ""},
      {"1.2.3", Id_IPv4, ""},
      {"127.0.0.1", Id_IPv6, ""},
      {"::g", Id_IPv6, ""},
  };
  for (const auto& c : cases) {
    TIdSocketHandle handle;
    if (c.remote.empty()) {
      EXPECT_THROW(handle.SetRemote(c.text, 80, c.version), Exception) << c.text;
      EXPECT_FALSE(handle.RemoteAddress().has_value()) << c.text;
      EXPECT_EQ(handle.RemoteIP, "") << c.text;
      continue;
    }
    handle.SetRemote(c.text, 80, c.version);
    ASSERT_TRUE(handle.RemoteAddress().has_value()) << c.text;
    EXPECT_EQ(handle.RemoteAddress()->Text(), c.remote) << c.text;
    EXPECT_EQ(handle.RemoteIP, c.remote) << c.text;
    EXPECT_EQ(handle.IPVersion(), c.version) << c.text;
  }

  // Writing the text changes nothing that the connect uses.
  LoopbackPeer peer(PeerBehaviour::Silent);
  OpenStream();
  handle_->SetRemote(TIdIPAddress::Parse("127.0.0.1", Id_IPv4), peer.Port());
  handle_->RemoteIP = "not an address";
  handle_->Connect();
  EXPECT_EQ(handle_->RemoteIP, "127.0.0.1");
  EXPECT_EQ(handle_->RemoteAddress(), TIdIPAddress::Parse("127.0.0.1", Id_IPv4));
  EXPECT_EQ(handle_->LocalAddress(), TIdIPAddress::Parse("127.0.0.1", Id_IPv4));
}

TEST_F(SocketHandle, AConnectWithoutARemoteAddressFailsAsAnEmptyText) {
  OpenStream();
  try {
    handle_->Connect();
    FAIL() << "connected to no address";
  } catch (const EConvertError& e) {
    // The message starts with a blank because the address text in front of it is empty.
    EXPECT_EQ(e.Message(), " is not a valid IPv4 address");
  }
}

class DefaultPortOwner : public TIdSocketHandleOwner {
 public:
  std::uint16_t DefaultPort() const override { return 8080; }
};

TEST_F(SocketHandle, AnOwnerSuppliesTheDefaultPort) {
  // The port is taken from the owner during construction, so 8080 is there before any Bind.
  DefaultPortOwner owner;
  TIdSocketHandle owned(&owner);
  EXPECT_EQ(owned.Port, 8080);
}

}  // namespace
