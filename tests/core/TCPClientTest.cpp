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

namespace {

class TCPClient : public ::testing::Test {
 protected:
  void SetUp() override {
    usersBefore_ = SharedStackUsers();
    client_ = TIdTCPClient::Create();
  }
  void TearDown() override {
    client_.reset();
    EXPECT_EQ(SharedStackUsers(), usersBefore_) << "a stack use was not given back";
  }

  void RecordEvents() {
    client_->OnStatus = [this](TComponent* sender, TIdStatus, const std::string& text) {
      events_.push_back((sender == client_.get() ? "client: " : "handler: ") + text);
    };
    client_->OnDisconnected = [this](TComponent*) { events_.push_back("OnDisconnected"); };
    client_->OnConnected = [this](TComponent*) { events_.push_back("OnConnected"); };
  }

  std::uint32_t usersBefore_ = 0;
  std::unique_ptr<TIdTCPClient> client_;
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
  std::int64_t given;
  std::uint16_t stored;
};

TEST_F(TCPClient, PortKeepsTheLow16Bits) {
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
    ASSERT_TRUE(peer.WaitHandled(probe, std::chrono::seconds(5)));
    EXPECT_TRUE(client_->IsConnected()) << "probe " << probe;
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
  client_->Connect();
  client_->SetConnectTimeout(1234);
  EXPECT_EQ(client_->IOHandler()->ConnectTimeout, 1234);
  client_->SetReadTimeout(77);
  EXPECT_EQ(client_->IOHandler()->ReadTimeout, 77);
  EXPECT_EQ(client_->ReadTimeout(), 77);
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
  EXPECT_EQ(client_->ComponentCount(), 0);
  EXPECT_THROW(client_->Connect(), EIdSocketError);
  EXPECT_EQ(client_->IOHandler(), nullptr);
}

TEST_F(TCPClient, FailedOpenKeepsAHandlerFromOutsideAndGivesItNoStatus) {
  auto handler = TIdIOHandlerStack::Create();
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
  EXPECT_EQ(client_->IOHandler(), nullptr);
  // An intercept destroyed elsewhere is forgotten.
  clientIntercept.reset();
  EXPECT_EQ(client_->Intercept(), nullptr);
  client_->SetIOHandler(handler.get());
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

}  // namespace
