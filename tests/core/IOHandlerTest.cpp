/*
 * Drives a TIdIOHandlerStack over loopback against peers that behave in set ways, and checks what
 * the handler reports, buffers and throws. A test starts a peer, opens the handler to its port,
 * waits where the peer has to act first, and then calls IsConnected, which itself receives pending
 * bytes and drops a lost connection. PendingInput and IsOpen are therefore looked at after that
 * call. Status texts gather in one list, which OpenTo empties after connecting. The timed-connect
 * tests call Open themselves, because they examine the connect's own statuses, exceptions and
 * duration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IdException.h"
#include "IdIOHandlerStack.h"
#include "IdStack.h"
#include "LoopbackPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Gives the peer's close or reset time to reach this side of loopback once
// the peer has acted; only then is the handler's answer deterministic.
void LetPeerActionLand(const LoopbackPeer& peer) {
  // A timeout fails the test but returns from this helper alone, since ASSERT_TRUE leaves just the
  // function it stands in; the caller's later checks still run.
  ASSERT_TRUE(peer.WaitHandled(1, std::chrono::seconds(5)));
  std::this_thread::sleep_for(milliseconds(50));
}

class IOHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = TIdIOHandlerStack::Create();
    handler_->OnStatus = [this](TComponent*, TIdStatus, const std::string& text) {
      statuses_.push_back(text);
    };
  }

  void OpenTo(std::uint16_t port, std::int32_t connectTimeout = 2000) {
    handler_->SetHost("127.0.0.1");
    handler_->SetPort(port);
    handler_->ConnectTimeout = connectTimeout;
    handler_->Open();
    // Removes the texts of the connect itself, such as "Connecting to 127.0.0.1.", so later
    // comparisons see what happened after it.
    statuses_.clear();
  }

  std::unique_ptr<TIdIOHandlerStack> handler_;
  std::vector<std::string> statuses_;
};

TEST_F(IOHandler, NewHandlerIsNotConnectedAndHasNoSocket) {
  EXPECT_FALSE(handler_->IsConnected());
  EXPECT_EQ(handler_->SocketHandle(), nullptr);
  EXPECT_FALSE(handler_->HasSocket());
  EXPECT_EQ(handler_->RecvBufferSize, 32768);
  EXPECT_EQ(handler_->ReadTimeout, TimeoutDefault);
  EXPECT_EQ(handler_->MaxLineLength, 16384);
}

// Open needs both a host and a port before it connects. Lacking either, it still counts as open
// and creates the socket handle object, but allocates no system socket.
TEST_F(IOHandler, OpenWithoutHostOrPortOpensWithoutConnecting) {
  handler_->Open();
  EXPECT_TRUE(handler_->IsOpen());
  ASSERT_NE(handler_->SocketHandle(), nullptr);
  EXPECT_FALSE(handler_->SocketHandle()->Allocated());
  handler_->SetHost("127.0.0.1");
  handler_->Open();  // port still 0
  EXPECT_FALSE(handler_->HasSocket());
}

TEST_F(IOHandler, SilentPeerIsConnected) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OpenTo(peer.Port());
  EXPECT_TRUE(handler_->IsConnected());
  EXPECT_TRUE(handler_->IsOpen());
  EXPECT_EQ(handler_->PendingInput()->Size(), 0u);
  EXPECT_TRUE(statuses_.empty());
}

// One check receives at most RecvBufferSize bytes. Of the 40000 sent, 32768 reach the input buffer
// and 7232 are left for a later read.
TEST_F(IOHandler, GreetingFillsOneReceiveBuffer) {
  LoopbackPeer peer(PeerBehaviour::Greeting, 40000);
  OpenTo(peer.Port());
  LetPeerActionLand(peer);
  EXPECT_TRUE(handler_->IsConnected());
  EXPECT_EQ(handler_->PendingInput()->Size(), 32768u);
}

// The first IsConnected discovers the close, reports it and gives up the socket. The second finds
// no socket, so it answers false without adding another status.
TEST_F(IOHandler, PeerThatClosesGivesFalseAndOneDisconnectedStatus) {
  LoopbackPeer peer(PeerBehaviour::CloseAtOnce);
  OpenTo(peer.Port());
  LetPeerActionLand(peer);
  EXPECT_FALSE(handler_->IsConnected());
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Disconnected."}));
  EXPECT_FALSE(handler_->IsOpen());
  EXPECT_FALSE(handler_->HasSocket());
  EXPECT_FALSE(handler_->IsConnected());
  EXPECT_EQ(statuses_.size(), 1u);
}

// A reset is told apart from an orderly close: no status is sent, and PeerClosed records it. The
// reopen needs no Close in between, but it has to clear PeerClosed, or the new connection would
// carry the old mark.
TEST_F(IOHandler, PeerThatResetsGivesFalseWithoutStatus) {
  LoopbackPeer peer(PeerBehaviour::Reset);
  OpenTo(peer.Port());
  LetPeerActionLand(peer);
  EXPECT_FALSE(handler_->IsConnected());
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(handler_->PeerClosed);
  EXPECT_FALSE(handler_->IsOpen());
  // The next open starts afresh.
  LoopbackPeer silent(PeerBehaviour::Silent);
  OpenTo(silent.Port());
  EXPECT_TRUE(handler_->IsConnected());
  EXPECT_FALSE(handler_->PeerClosed);
}

TEST_F(IOHandler, CloseTwiceIsHarmless) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OpenTo(peer.Port());
  handler_->Close();
  EXPECT_FALSE(handler_->IsOpen());
  EXPECT_NO_THROW(handler_->Close());
  EXPECT_FALSE(handler_->IsConnected());
}

// The first argument chooses between returning and raising when the connection is missing, the
// last does so for a wait that finds nothing. Each failure is provoked with the matching argument
// set to Raise.
TEST_F(IOHandler, FillInputBufferRaisesWhenAskedTo) {
  try {
    handler_->FillInputBuffer(TIdOnDisconnect::Raise, 0, TIdOnReadTimeout::Return);
    FAIL() << "no socket, no failure";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
  LoopbackPeer peer(PeerBehaviour::Silent);
  OpenTo(peer.Port());
  EXPECT_EQ(handler_->FillInputBuffer(TIdOnDisconnect::Return, 0, TIdOnReadTimeout::Return), -1);
  try {
    handler_->FillInputBuffer(TIdOnDisconnect::Raise, 0, TIdOnReadTimeout::Raise);
    FAIL() << "nothing readable, no failure";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ(e.Message(), "Read timed out.");
  }
}

// Received bytes pass through the intercept before they are buffered; it
// passes on at most `passOn` of them.
class TrimmingIntercept : public TIdConnectionIntercept {
  VANTICK_COMPONENT_FACTORY(TrimmingIntercept);

 public:
  void Receive(std::vector<std::uint8_t>& bytes) override {
    // Counted before the trim, so `seen` shows what arrived. With 10 bytes and passOn 4, seen
    // becomes 10 and the vector shrinks to 4.
    seen += bytes.size();
    if (bytes.size() > passOn) bytes.resize(passOn);
  }
  std::size_t passOn = 0;
  std::size_t seen = 0;

 protected:
  explicit TrimmingIntercept(TComponent* owner) : TIdConnectionIntercept(owner) {}
};

struct InterceptCase {
  const char* name;
  std::size_t passOn;
  bool connected;
  std::vector<std::string> statuses;
};

// The check counts what the intercept passes on: an intercept that keeps
// every byte makes the receive read as the peer's close.
TEST_F(IOHandler, TheCheckCountsWhatTheInterceptPassesOn) {
  const InterceptCase cases[] = {
      {"passes some", 4, true, {}},
      {"keeps all", 0, false, {"Disconnected."}},
  };
  for (const InterceptCase& c : cases) {
    // A new intercept per case starts `seen` at 0. The handler gets a bare pointer while this
    // variable keeps ownership, so the intercept is detached before the loop body ends.
    auto intercept = TrimmingIntercept::Create();
    intercept->passOn = c.passOn;
    handler_->SetIntercept(intercept.get());
    LoopbackPeer peer(PeerBehaviour::Greeting, 10);
    OpenTo(peer.Port());
    LetPeerActionLand(peer);
    // This call does the receiving, so it has to come before the counts below. With passOn 0 the
    // 10 bytes arrive, none is left to buffer, and the handler closes.
    EXPECT_EQ(handler_->IsConnected(), c.connected) << c.name;
    EXPECT_EQ(intercept->seen, 10u) << c.name;
    EXPECT_EQ(handler_->PendingInput()->Size(), c.passOn) << c.name;
    EXPECT_EQ(handler_->IsOpen(), c.connected) << c.name;
    EXPECT_EQ(statuses_, c.statuses) << c.name;
    handler_->Close();
    handler_->SetIntercept(nullptr);
  }
}

struct DestinationCase {
  std::string written;
  std::string host;
  std::int32_t port;
};

// Splitting at the last colon lets an IPv6 host keep its own colons. A port part that is empty or
// not a number falls back to DefaultPort, which is why that is set first.
TEST_F(IOHandler, DestinationSplitsAtTheLastColon) {
  handler_->DefaultPort = 21;
  const std::vector<DestinationCase> cases = {
      {"example.test:8080", "example.test", 8080},
      {"fe80::1:443", "fe80::1", 443},
      {"host:abc", "host", 21},
      {"host: 99 ", "host", 99},
      {"other:", "other", 21},
  };
  for (const auto& c : cases) {
    handler_->SetDestination(c.written);
    EXPECT_EQ(handler_->Host(), c.host) << c.written;
    EXPECT_EQ(handler_->Port(), c.port) << c.written;
  }
  // Without a colon the host is left as it was: "other" comes from the final case above, so that
  // case has to remain last.
  handler_->SetDestination("no-colon-here");
  EXPECT_EQ(handler_->Host(), "other");

  // Reading the destination back adds the port unless it equals DefaultPort or is 0; with
  // DefaultPort 21, only 8080 is written out here.
  handler_->SetHost("example.test");
  handler_->SetPort(8080);
  EXPECT_EQ(handler_->Destination(), "example.test:8080");
  handler_->SetPort(21);
  EXPECT_EQ(handler_->Destination(), "example.test");
  handler_->SetPort(0);
  EXPECT_EQ(handler_->Destination(), "example.test");
}

TEST_F(IOHandler, DefaultHandlerClassIsTheStackHandlerListedOnce) {
  EXPECT_EQ(StackHandlerClass, &TIdIOHandlerStack::CreateAsHandler);
  EXPECT_EQ(DefaultHandlerClass, &TIdIOHandlerStack::CreateAsHandler);
  ASSERT_FALSE(RegisteredHandlerClasses().empty());
  EXPECT_EQ(RegisteredHandlerClasses().front(), &TIdIOHandlerStack::CreateAsHandler)
      << "the registry starts from the built-in default";
  // Registering an already listed class must not add an entry. The loop counts matches rather than
  // the list's length, as other classes may be listed too.
  SetDefaultHandlerClass(&TIdIOHandlerStack::CreateAsHandler);
  SetDefaultHandlerClass(&TIdIOHandlerStack::CreateAsHandler);
  int listed = 0;
  for (auto handlerClass : RegisteredHandlerClasses()) {
    if (handlerClass == &TIdIOHandlerStack::CreateAsHandler) ++listed;
  }
  EXPECT_EQ(listed, 1);
  std::unique_ptr<TIdIOHandler> made(CreateDefaultHandler(nullptr));
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(made.get()), nullptr);
}

// TransparentProxySlot looks without creating, while TransparentProxy fills an empty slot on first
// reading and returns the same object afterwards. The slot has to be examined first, since reading
// the proxy changes it.
TEST_F(IOHandler, ReadingAnEmptyProxySlotMakesADisabledProxy) {
  EXPECT_EQ(handler_->TransparentProxySlot(), nullptr);
  TIdCustomTransparentProxy* proxy = handler_->TransparentProxy();
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->Enabled());
  EXPECT_EQ(handler_->TransparentProxy(), proxy);
  // Connecting reads the slot but is not affected by a disabled proxy.
  LoopbackPeer peer(PeerBehaviour::Silent);
  OpenTo(peer.Port());
  EXPECT_TRUE(handler_->IsConnected());
}

TEST_F(IOHandler, StackUsesAreGivenBack) {
  // The fixture's own handler already holds uses, so the test compares against this starting count
  // and not against zero.
  const auto before = SharedStackUsers();
  {
    auto handler = TIdIOHandlerStack::Create();
    EXPECT_EQ(SharedStackUsers(), before + 2);  // the handler and its input buffer
  }
  EXPECT_EQ(SharedStackUsers(), before);
}

// ---- the timed connect ----

class TimedConnect : public IOHandler {};

TEST_F(TimedConnect, RefusalIsSeenAsSoonAsItHappens) {
  RefusedPort refused;
  handler_->SetHost("127.0.0.1");
  handler_->SetPort(refused.Port());
  handler_->ConnectTimeout = 2000;
  // The quickest of five attempts is judged, so one delay on a busy machine does not fail the
  // test. Starting from the largest duration lets the first attempt replace it.
  auto fastest = Clock::duration::max();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = Clock::now();
    try {
      handler_->Open();
      FAIL() << "connected to a refused port";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 10061);
      EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
    }
    fastest = std::min(fastest, Clock::now() - start);
    handler_->Close();
  }
  // A slice is 125 ms; a loopback refusal takes far less, and the wait must
  // not round it up to the slice.
  EXPECT_LT(fastest, milliseconds(100));
}

// The elapsed time is bounded on both sides: 290 leaves 10 ms for timer rounding under the 300 ms
// limit, and 1500 leaves room for a loaded machine. A failed open must also leave no socket
// behind.
TEST_F(TimedConnect, PeerThatNeverAnswersTimesOutAfterTheLimit) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  handler_->SetHost("127.0.0.1");
  handler_->SetPort(peer.Port());
  handler_->ConnectTimeout = 300;
  const auto start = Clock::now();
  try {
    handler_->Open();
    FAIL() << "connected to a peer that never answers";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_EQ(e.Message(), "Connect timed out.");
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(290));
  EXPECT_LT(elapsed, milliseconds(1500));
  EXPECT_FALSE(handler_->IsOpen());
  EXPECT_FALSE(handler_->HasSocket());
}

class CountingAntiFreeze : public TIdAntiFreezeBase {
  VANTICK_COMPONENT_FACTORY(CountingAntiFreeze);

 public:
  void Pump() override { ++pumps; }
  int pumps = 0;

 protected:
  explicit CountingAntiFreeze(TComponent* owner) : TIdAntiFreezeBase(owner) {}
};

// With an anti-freeze in use (this test runs on the main thread), the wait
// is cut into slices of its idle time and it pumps once per slice; a limit
// of 0 then means two minutes, not a blocking connect.
TEST_F(TimedConnect, AnAntiFreezePumpsOncePerSliceOfItsIdleTime) {
  // Creating the component is enough to put it in use; it is not handed to the handler. Without
  // the assertion below, the pump count would have no premise.
  auto antiFreeze = CountingAntiFreeze::Create();
  antiFreeze->SetIdleTimeOut(50);
  ASSERT_TRUE(AntiFreezeInUse());

  LoopbackPeer unanswered(PeerBehaviour::NeverAnswers);
  handler_->SetHost("127.0.0.1");
  handler_->SetPort(unanswered.Port());
  handler_->ConnectTimeout = 300;
  EXPECT_THROW(handler_->Open(), EIdConnectTimeout);
  // Six slices of 50 ms. Late wake-ups on a busy machine leave fewer
  // slices in the 300 ms, early ones one more; slices of the usual 125 ms
  // would give three.
  EXPECT_GE(antiFreeze->pumps, 4);
  EXPECT_LE(antiFreeze->pumps, 8);

  LoopbackPeer peer(PeerBehaviour::Silent);
  handler_->SetPort(peer.Port());
  handler_->ConnectTimeout = 0;
  handler_->Open();
  EXPECT_TRUE(handler_->IsConnected());
}

// UnlimitedWaitStillSeesTheConnect covers TimeoutDefault, TimeoutInfinite and 0 as limits that let
// a connect through; -5 is none of them and counts as already used up. The peer never answers, so
// a limit mistaken for unlimited would show as a long wait.
TEST_F(TimedConnect, NegativeLimitOtherThanReservedTimesOutAtOnce) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  handler_->SetHost("127.0.0.1");
  handler_->SetPort(peer.Port());
  handler_->ConnectTimeout = -5;
  const auto start = Clock::now();
  EXPECT_THROW(handler_->Open(), EIdConnectTimeout);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_FALSE(handler_->HasSocket());
}

// Calls Open directly because OpenTo would clear the list. An address text needs no lookup, so no
// "Resolving" text comes before the "Connecting" one.
TEST_F(TimedConnect, StatusSequenceForAnAddressText) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  handler_->SetHost("127.0.0.1");
  handler_->SetPort(peer.Port());
  handler_->ConnectTimeout = 2000;
  handler_->Open();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Connecting to 127.0.0.1."}));
}

TEST_F(TimedConnect, LocalhostInCapitalsIsResolvedWithoutTheResolver) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  handler_->SetHost("LOCALHOST");
  handler_->SetPort(peer.Port());
  handler_->ConnectTimeout = 2000;
  handler_->Open();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Resolving hostname LOCALHOST.",
                                                  "Connecting to 127.0.0.1."}));
  EXPECT_EQ(handler_->SocketHandle()->RemoteIP, "127.0.0.1");
  EXPECT_TRUE(handler_->IsConnected());
}

// The spellings cover blanks, hexadecimal, leading zeros and a final dot; 0x7F is 7 * 16 + 15 =
// 127, so they all name one address.
TEST_F(TimedConnect, AnAddressTextIsReadOnceAndConnectedToAsItsAddress) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  // Each reads as 127.0.0.1 to the library's reader: no name is looked up,
  // and the address itself is shown and connected to.
  for (const char* host : {"127.0.0.1", " 127.0.0.1 ", "0x7F.0.0.1", "127.000.0.01", "127.0.0.1."}) {
    statuses_.clear();
    handler_->SetHost(host);
    handler_->SetPort(peer.Port());
    handler_->ConnectTimeout = 2000;
    handler_->Open();
    EXPECT_EQ(statuses_, (std::vector<std::string>{"Connecting to 127.0.0.1."})) << host;
    ASSERT_TRUE(handler_->SocketHandle()->RemoteAddress().has_value()) << host;
    EXPECT_EQ(handler_->SocketHandle()->RemoteAddress()->Text(), "127.0.0.1") << host;
    EXPECT_EQ(handler_->SocketHandle()->RemotePort, peer.Port()) << host;
    EXPECT_TRUE(handler_->IsConnected()) << host;
    handler_->Close();
  }
}

TEST_F(TimedConnect, TheCallersAddressGoesFirstAndTheHostIsNotLookedUp) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  // A label longer than 63 bytes, which the resolver refuses without asking
  // anyone, were it ever looked up.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  handler_->SetHost(unresolvable);
  handler_->SetPort(peer.Port());
  handler_->ConnectTimeout = 2000;
  // Takes precedence over the host, so the unresolvable name does no harm here, and LookupDuration
  // stays empty because no lookup was made.
  handler_->HostAddress = TIdIPAddress::Parse("127.0.0.1", Id_IPv4);
  handler_->Open();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Connecting to 127.0.0.1."}));
  EXPECT_TRUE(handler_->IsConnected());
  EXPECT_FALSE(handler_->LookupDuration().has_value());
  handler_->Close();

  // Without it, the host is a name again, and this one does not resolve.
  statuses_.clear();
  handler_->HostAddress.reset();
  EXPECT_THROW(handler_->Open(), EIdSocketError);
  ASSERT_FALSE(statuses_.empty());
  EXPECT_EQ(statuses_.front(), "Resolving hostname " + unresolvable + ".");
}

// No anti-freeze is created in this test, so 0 takes its other meaning, a blocking connect.
// Closing after each pass lets the next limit be tried on a new connection.
TEST_F(TimedConnect, UnlimitedWaitStillSeesTheConnect) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  for (std::int32_t limit : {TimeoutDefault, TimeoutInfinite, 0}) {
    handler_->SetHost("127.0.0.1");
    handler_->SetPort(peer.Port());
    handler_->ConnectTimeout = limit;
    handler_->Open();
    EXPECT_TRUE(handler_->IsConnected()) << "limit " << limit;
    handler_->Close();
  }
}

}  // namespace
