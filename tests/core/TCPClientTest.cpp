/*
 * Drives a TCP client component against loopback peers and checks its defaults, its setters, who
 * owns the handler it works through, the order of its events and what a connect attempt leaves in
 * LastConnect. A connecting test follows one path: open a peer or a refused port, give its number
 * to the client, call Connect, then look at the client and its handler. The fixture compares the
 * count of shared stack uses before and after, so a use that a test does not return fails that
 * test. The LastConnect table and the test after it make their own client in each pass, so no case
 * inherits state from the one before.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdIOHandlerStack.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "LoopbackPeers.h"
#include "PeerSockets.h"

namespace {

// Peers, handlers and intercepts are locals of the test body, so they are destroyed before
// TearDown destroys the client. A test that attaches one therefore also relies on the client
// outliving it.
class TCPClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before Create, because the client holds a stack use itself and would otherwise be part
    // of the baseline.
    usersBefore_ = SharedStackUsers();
    client_ = TIdTCPClient::Create();
  }
  void TearDown() override {
    // The client must go before the count is compared. A test may have reset it already; a second
    // reset does nothing.
    client_.reset();
    EXPECT_EQ(SharedStackUsers(), usersBefore_) << "a stack use was not given back";
  }

  // Puts status texts and plain events into one list, so their relative order can be compared. The
  // prefix tells whether the client or another component sent the status.
  void RecordEvents() {
    client_->OnStatus = [this](TComponent* sender, TIdStatus, const std::string& text) {
      events_.push_back((sender == client_.get() ? "client: " : "handler: ") + text);
    };
    client_->OnDisconnected = [this](TComponent*) { events_.push_back("OnDisconnected"); };
    client_->OnConnected = [this](TComponent*) { events_.push_back("OnConnected"); };
  }

  std::uint32_t usersBefore_ = 0;
  std::unique_ptr<TIdTCPClient> client_;
  // Declared after client_, so it would be destroyed first; TearDown destroys the client before
  // that, and its callbacks do not outlive the list.
  std::vector<std::string> events_;
};

TEST_F(TCPClient, NewClientDefaults) {
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(client_->ConnectTimeout(), 0);
  EXPECT_EQ(client_->ReadTimeout(), -1);
  EXPECT_EQ(client_->Port(), 0);
  EXPECT_EQ(client_->Host(), "");
  EXPECT_EQ(client_->IPVersion(), Id_IPv4);
  EXPECT_TRUE(client_->UseNagle());
  EXPECT_EQ(client_->ReuseSocket(), rsOSDependent);
  EXPECT_EQ(client_->BoundPort(), 0);
  EXPECT_EQ(client_->IOHandler(), nullptr);
  EXPECT_FALSE(client_->HandlerManaged());
}

// With neither value set, the host error must come first; once the host is set, the same call gets
// as far as the port check. The null handler at the end shows that neither failed call left one
// behind.
TEST_F(TCPClient, HostIsCheckedBeforePortAndNoHandlerIsMadeBeforeThat) {
  try {
    client_->Connect();
    FAIL() << "connected without host";
  } catch (const EIdHostRequired& e) {
    EXPECT_EQ(e.Message(), "");
  }
  client_->SetHost("127.0.0.1");
  try {
    client_->Connect();
    FAIL() << "connected without port";
  } catch (const EIdPortRequired& e) {
    EXPECT_EQ(e.Message(), "");
  }
  EXPECT_EQ(client_->IOHandler(), nullptr);
}

struct PortCase {
  // Wider than a port and signed, so that the table can hold negative values and values above
  // 65535.
  std::int64_t given;
  std::uint16_t stored;
};

TEST_F(TCPClient, PortKeepsTheLow16Bits) {
  // The stored value is the given one modulo 65536: 65616 - 65536 = 80, -1 + 65536 = 65535, and
  // -65456 + 65536 = 80. 65536 becomes 0, the value Connect refuses as a missing port.
  const std::vector<PortCase> cases = {{65616, 80}, {-1, 65535}, {65536, 0}, {80, 80}, {-65456, 80}};
  for (const auto& c : cases) {
    client_->SetPort(c.given);
    EXPECT_EQ(client_->Port(), c.stored) << "given " << c.given;
  }
}

TEST_F(TCPClient, ConnectDisconnectConnectReusesOneHandler) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  client_->SetHost("127.0.0.1");
  client_->SetPort(peer.Port());
  client_->SetConnectTimeout(2000);
  client_->Connect();
  // Borrowed from the client, which owns the handler it made. It is kept to compare with the
  // handler after the second Connect.
  TIdIOHandler* first = client_->IOHandler();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(first), nullptr);
  EXPECT_TRUE(client_->HandlerManaged());
  EXPECT_EQ(first->Owner(), client_.get());
  EXPECT_TRUE(client_->IsConnected());
  try {
    client_->Connect();
    FAIL() << "connected twice";
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_EQ(e.Message(), "Already connected.");
  }
  client_->Disconnect();
  EXPECT_FALSE(client_->IsConnected());
  client_->Connect();
  // Disconnect closes the handler but keeps it; a failed open, by contrast, discards a handler the
  // client made.
  EXPECT_EQ(client_->IOHandler(), first);
  EXPECT_TRUE(client_->IsConnected());
}

TEST_F(TCPClient, DisconnectDiscardsAnUnreadGreetingSoThatTheNextConnectWorks) {
  // A service that greets (SSH, SMTP) leaves bytes in the handler that the
  // connected check read and nobody consumed.
  LoopbackPeer peer(PeerBehaviour::Greeting, 16);
  client_->SetHost("127.0.0.1");
  client_->SetPort(peer.Port());
  client_->SetConnectTimeout(2000);
  for (int probe = 1; probe <= 3; ++probe) {
    ASSERT_NO_THROW(client_->Connect()) << "probe " << probe;
    // The count runs over the peer's whole life, so round 3 waits for three handled connections.
    // Without the wait, the connected check below could run before the greeting was sent.
    ASSERT_TRUE(peer.WaitHandled(probe, std::chrono::seconds(5)));
    EXPECT_TRUE(client_->IsConnected()) << "probe " << probe;
    // Must follow IsConnected, which brings the bytes in. The size stays 16 in each round; 16
    // bytes kept from round 1 would make it 32 in round 2.
    EXPECT_EQ(client_->IOHandler()->PendingInput()->Size(), 16u) << "probe " << probe;
    client_->Disconnect();
    EXPECT_FALSE(client_->IsConnected()) << "probe " << probe;
  }
}

TEST_F(TCPClient, SettersReachAnAssignedHandlerAtOnce) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  client_->SetHost("127.0.0.1");
  client_->SetPort(peer.Port());
  client_->SetConnectTimeout(2000);
  // Connect comes first because it makes the handler that the setters below have to reach.
  client_->Connect();
  client_->SetConnectTimeout(1234);
  EXPECT_EQ(client_->IOHandler()->ConnectTimeout, 1234);
  client_->SetReadTimeout(77);
  EXPECT_EQ(client_->IOHandler()->ReadTimeout, 77);
  EXPECT_EQ(client_->ReadTimeout(), 77);
  // The handler gets the reduced port as well: 65616 arrives as 80.
  client_->SetPort(65616);
  EXPECT_EQ(client_->IOHandler()->Port(), 80);
  client_->SetHost("LOCALHOST");
  EXPECT_EQ(client_->IOHandler()->Host(), "LOCALHOST");
}

TEST_F(TCPClient, FailedOpenDiscardsAManagedHandler) {
  RefusedPort refused;
  client_->SetHost("127.0.0.1");
  client_->SetPort(refused.Port());
  client_->SetConnectTimeout(2000);
  EXPECT_THROW(client_->Connect(), EIdSocketError);
  EXPECT_EQ(client_->IOHandler(), nullptr);
  EXPECT_FALSE(client_->HandlerManaged());
  // The discarded handler must also leave the client's list of owned components, or repeated
  // failures would pile up there.
  EXPECT_EQ(client_->ComponentCount(), 0);
  // A second attempt must fail in the same way, with a socket error, which shows that the client
  // can still try after losing its handler.
  EXPECT_THROW(client_->Connect(), EIdSocketError);
  EXPECT_EQ(client_->IOHandler(), nullptr);
}

TEST_F(TCPClient, FailedOpenKeepsAHandlerFromOutsideAndGivesItNoStatus) {
  auto handler = TIdIOHandlerStack::Create();
  // Comes before the handler is assigned, so that the client has a status callback it could pass
  // on. Without one, the empty OnStatus checked below would prove nothing.
  RecordEvents();
  client_->SetIOHandler(handler.get());
  EXPECT_FALSE(client_->HandlerManaged());
  EXPECT_EQ(client_->SocketHandler(), handler.get());
  RefusedPort refused;
  client_->SetHost("127.0.0.1");
  client_->SetPort(refused.Port());
  client_->SetConnectTimeout(2000);
  EXPECT_THROW(client_->Connect(), EIdSocketError);
  EXPECT_EQ(client_->IOHandler(), handler.get());
  EXPECT_FALSE(handler->IsOpen());
  EXPECT_FALSE(static_cast<bool>(handler->OnStatus));
  // Destroying the client detaches the handler; it survives.
  client_.reset();
  // A pointer still set here would lead to the destroyed client.
  EXPECT_EQ(handler->WorkForward(), nullptr);
  EXPECT_FALSE(handler->IsOpen());
}

TEST_F(TCPClient, HandlerDestroyedFromOutsideLeavesNoHandler) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  auto handler = TIdIOHandlerStack::Create();
  client_->SetIOHandler(handler.get());
  client_->SetHost("127.0.0.1");
  client_->SetPort(peer.Port());
  client_->SetConnectTimeout(2000);
  client_->Connect();
  EXPECT_TRUE(client_->IsConnected());
  // Destroys the handler in the middle of a connection. The client has to drop both of its views
  // of it and answer IsConnected without touching it.
  handler.reset();
  EXPECT_EQ(client_->IOHandler(), nullptr);
  EXPECT_EQ(client_->SocketHandler(), nullptr);
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(TCPClient, StatusAndDisconnectedSequenceForAHostName) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  RecordEvents();
  client_->SetHost("LOCALHOST");
  client_->SetPort(peer.Port());
  client_->SetConnectTimeout(2000);
  client_->Connect();
  client_->Disconnect();
  // The whole list is compared, so an extra, missing or swapped event fails. The host is a name to
  // bring out the resolving line, and the handler lines arrive through the client's OnStatus
  // because the client made this handler.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "handler: Resolving hostname LOCALHOST.",
                         "handler: Connecting to 127.0.0.1.",
                         "client: Connected.",
                         "OnConnected",
                         "client: Disconnecting.",
                         "OnDisconnected",
                         "client: Disconnected.",
                     }));
}

TEST_F(TCPClient, DisconnectWithoutOpenHandlerReportsNothing) {
  RecordEvents();
  client_->Disconnect();
  client_->Disconnect(TIdPeerNotice::Skip);
  EXPECT_TRUE(events_.empty());
}

TEST_F(TCPClient, DestroyingAConnectedClientReportsNothing) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  RecordEvents();
  client_->SetHost("127.0.0.1");
  client_->SetPort(peer.Port());
  client_->SetConnectTimeout(2000);
  client_->Connect();
  // Drops what Connect reported, so that the check below sees events from the destruction alone.
  events_.clear();
  EXPECT_EQ(SharedStackUsers(), usersBefore_ + 3);  // client, handler, input buffer
  client_.reset();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(SharedStackUsers(), usersBefore_);
}

TEST_F(TCPClient, InterceptConflictIsRefused) {
  auto clientIntercept = TIdConnectionIntercept::Create();
  auto handlerIntercept = TIdConnectionIntercept::Create();
  auto handler = TIdIOHandlerStack::Create();
  handler->SetIntercept(handlerIntercept.get());
  client_->SetIntercept(clientIntercept.get());
  try {
    client_->SetIOHandler(handler.get());
    FAIL() << "conflicting intercepts accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "The IOHandler already has a different Intercept assigned");
  }
  // The refusal must come without a half-made assignment: the client still has no handler.
  EXPECT_EQ(client_->IOHandler(), nullptr);
  // An intercept destroyed elsewhere is forgotten.
  clientIntercept.reset();
  EXPECT_EQ(client_->Intercept(), nullptr);
  client_->SetIOHandler(handler.get());
  // With its own intercept gone, the client accepts the same handler and takes over that handler's
  // intercept.
  EXPECT_EQ(client_->Intercept(), handlerIntercept.get());
}

TEST_F(TCPClient, InterceptHearsConnectAndDisconnect) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  auto intercept = TIdConnectionIntercept::Create();
  client_->SetIntercept(intercept.get());
  client_->SetHost("127.0.0.1");
  client_->SetPort(peer.Port());
  client_->SetConnectTimeout(2000);
  client_->Connect();
  EXPECT_EQ(intercept->ConnectCount(), 1);
  client_->Disconnect();
  EXPECT_EQ(intercept->DisconnectCount(), 1);
}

// How a connect attempt ends, for the table below.
enum class ConnectEnd { Connected, Refused, TimedOut, LookupFailed };

struct LastConnectCase {
  const char* name;
  std::string host;
  TIdIPVersion ipVersion;
  std::uint16_t port;
  std::int32_t connectTimeout;
  ConnectEnd end;
  // The address text the attempt reached or tried; empty when none was known.
  std::string address;
  // True when a lookup ran, whether or not it succeeded; the failed lookup row expects a duration
  // but no address.
  bool lookedUp;
};

// What Connect leaves in LastConnect, for each way it can end. Durations are
// checked for presence only: a busy machine stretches them.
TEST_F(TCPClient, LastConnectHoldsWhatTheAttemptFoundOut) {
  // The rows below copy just the port numbers, so the peers must live until the loop ends.
  LoopbackPeer silent(PeerBehaviour::Silent);
  LoopbackPeer silent6(PeerBehaviour::Silent, peer_sockets::PeerFamily::IPv6);
  LoopbackPeer unanswered(PeerBehaviour::NeverAnswers);
  RefusedPort refused;
  // A label longer than 63 bytes: the resolver refuses it before it asks
  // anyone.
  const std::string unresolvable = std::string(70, 'a') + ".test";

  // A connect time-out of 0 selects the blocking connect, and the time-out row uses 300 ms to keep
  // the test short. The IPv6 row expects the address written out in full, not as "::1".
  const std::vector<LastConnectCase> cases = {
      {"reply from an address text", "127.0.0.1", Id_IPv4, silent.Port(), 2000, ConnectEnd::Connected,
       "127.0.0.1", false},
      {"reply after a lookup", "LOCALHOST", Id_IPv4, silent.Port(), 2000, ConnectEnd::Connected, "127.0.0.1",
       true},
      {"reply over IPv6", "::1", Id_IPv6, silent6.Port(), 2000, ConnectEnd::Connected, "0:0:0:0:0:0:0:1", false},
      {"reply with the blocking connect", "127.0.0.1", Id_IPv4, silent.Port(), 0, ConnectEnd::Connected,
       "127.0.0.1", false},
      {"refusal", "127.0.0.1", Id_IPv4, refused.Port(), 2000, ConnectEnd::Refused, "127.0.0.1", false},
      {"refusal after a lookup", "LOCALHOST", Id_IPv4, refused.Port(), 2000, ConnectEnd::Refused, "127.0.0.1",
       true},
      {"time-out", "127.0.0.1", Id_IPv4, unanswered.Port(), 300, ConnectEnd::TimedOut, "127.0.0.1", false},
      {"failed lookup", unresolvable, Id_IPv4, silent.Port(), 2000, ConnectEnd::LookupFailed, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = TIdTCPClient::Create();
    client->SetHost(c.host);
    client->SetIPVersion(c.ipVersion);
    client->SetPort(c.port);
    client->SetConnectTimeout(c.connectTimeout);
    switch (c.end) {
      case ConnectEnd::Connected:
        ASSERT_NO_THROW(client->Connect());
        EXPECT_TRUE(client->IsConnected());
        break;
      case ConnectEnd::Refused:
        try {
          client->Connect();
          // Records the failure without leaving the test, so the remaining rows still run.
          ADD_FAILURE() << "connected to a refused port";
        } catch (const EIdSocketError& e) {
          // The Winsock number for a refused connection.
          EXPECT_EQ(e.ErrorCode(), 10061);
        }
        break;
      case ConnectEnd::TimedOut:
        EXPECT_THROW(client->Connect(), EIdConnectTimeout);
        break;
      case ConnectEnd::LookupFailed:
        // Takes the base class, so this row does not pin down which exception a failed lookup
        // raises.
        EXPECT_THROW(client->Connect(), Exception);
        break;
    }

    const TIdConnectResult& result = client->LastConnect();
    const bool connected = c.end == ConnectEnd::Connected;
    EXPECT_EQ(result.address, c.address);
    // Address and port are known together or not at all: the failed lookup row sets a real port on
    // the client but expects 0 here.
    EXPECT_EQ(result.port, c.address.empty() ? 0 : c.port);
    EXPECT_EQ(result.ipVersion, c.ipVersion);
    // On loopback the local end has the remote end's address.
    EXPECT_EQ(result.localAddress, connected ? c.address : "");
    EXPECT_EQ(result.localPort != 0, connected);
    // The duration belongs to a completed connect. The row that times out after 300 ms must report
    // zero, not 300 ms.
    EXPECT_EQ(result.connectDuration > std::chrono::nanoseconds{0}, connected);
    EXPECT_EQ(result.lookupDuration.has_value(), c.lookedUp);
    // The client's duration accessors read the same value.
    EXPECT_EQ(client->ConnectDuration(), result.connectDuration);
    EXPECT_EQ(client->LookupDuration(), result.lookupDuration);
    // Also runs after the failed rows, where there is no open connection and the call has nothing
    // to do.
    client->Disconnect();
  }
}

// Each Connect starts a new account: a failure after a reply keeps nothing of
// the reply, with a handler the client made (and discards on the failure)
// and with one from outside (which keeps its own copy).
TEST_F(TCPClient, LastConnectForgetsTheConnectBefore) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  RefusedPort refused;
  for (const bool handlerFromOutside : {false, true}) {
    SCOPED_TRACE(handlerFromOutside ? "handler from outside" : "handler made by the client");
    auto client = TIdTCPClient::Create();
    // Declared after the client, so in the second pass the handler is destroyed while the client
    // still refers to it.
    std::unique_ptr<TIdIOHandlerStack> handler;
    if (handlerFromOutside) {
      handler = TIdIOHandlerStack::Create();
      client->SetIOHandler(handler.get());
    }
    client->SetHost("LOCALHOST");
    client->SetPort(silent.Port());
    client->SetConnectTimeout(2000);
    client->Connect();
    // These two values must be present first; otherwise finding them empty after the refusal would
    // show nothing.
    ASSERT_TRUE(client->LookupDuration().has_value());
    ASSERT_NE(client->LastConnect().localPort, 0);
    client->Disconnect();

    // An address text needs no lookup, so a lookup duration seen after this attempt could only
    // come from the connect before.
    client->SetHost("127.0.0.1");
    client->SetPort(refused.Port());
    EXPECT_THROW(client->Connect(), EIdSocketError);
    EXPECT_EQ(client->LastConnect().address, "127.0.0.1");
    EXPECT_EQ(client->LastConnect().port, refused.Port());
    EXPECT_FALSE(client->LookupDuration().has_value());
    EXPECT_EQ(client->ConnectDuration(), std::chrono::nanoseconds{0});
    EXPECT_EQ(client->LastConnect().localAddress, "");
    EXPECT_EQ(client->LastConnect().localPort, 0);
    if (handler != nullptr) {
      EXPECT_EQ(handler->LastConnect().address, "127.0.0.1");
      EXPECT_EQ(handler->LastConnect().port, refused.Port());
    }

    // Refused before any handler opens: nothing is known.
    client->SetPort(0);
    EXPECT_THROW(client->Connect(), EIdPortRequired);
    EXPECT_EQ(client->LastConnect().address, "");
    EXPECT_EQ(client->LastConnect().port, 0);
  }
}

// Connect opens the handler with the client's settings: what was set on an
// assigned handler directly gives way, and the local end reaches the socket.
TEST_F(TCPClient, ConnectOpensTheHandlerWithTheClientsSettings) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  auto handler = TIdIOHandlerStack::Create();
  client_->SetIOHandler(handler.get());
  client_->SetHost("127.0.0.1");
  client_->SetPort(silent.Port());
  client_->SetConnectTimeout(2000);
  // A range the socket is bound in, searched from the top down.
  constexpr std::uint16_t kLow = 47000;
  constexpr std::uint16_t kHigh = 47099;
  client_->SetBoundPortLow(kLow);
  client_->SetBoundPortHigh(kHigh);

  // These must come after the client's setters, which write through to an assigned handler at
  // once. If Connect used them, it would face a name that cannot be resolved, port 1 and a limit
  // of 1 ms.
  handler->SetHost(std::string(70, 'a') + ".test");
  handler->SetPort(1);
  handler->ConnectTimeout = 1;
  handler->BoundPortLow = 0;
  client_->Connect();
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(handler->Host(), "127.0.0.1");
  EXPECT_EQ(handler->Port(), silent.Port());
  EXPECT_EQ(handler->ConnectTimeout, 2000);
  EXPECT_EQ(handler->BoundPortLow, kLow);
  EXPECT_EQ(handler->Settings().boundPortHigh, kHigh);
  EXPECT_GE(client_->LastConnect().localPort, kLow);
  EXPECT_LE(client_->LastConnect().localPort, kHigh);
  // The port in the account must be the one the socket handle holds, not merely one within the
  // range.
  EXPECT_EQ(handler->SocketHandle()->Port, client_->LastConnect().localPort);
  client_->Disconnect();
}

}  // namespace
