// The one probe against real loopback peers, driven both ways: on the
// calling thread (Run, the library's own wait) and in steps (Start, then
// Continue with no wait of its own, as a reactor drives it). Both must
// tell every outcome alike.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "IdException.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "LoopbackPeers.h"
#include "Probe.h"

namespace {

using vantick::engine::Probe;
using vantick::engine::ProbeOutcome;
using vantick::engine::ProbeResult;
using vantick::engine::ProbeSettings;
using Clock = std::chrono::steady_clock;

enum class Driving { OnTheCallingThread, InSteps };

const char* DrivingName(Driving driving) {
  return driving == Driving::OnTheCallingThread ? "on the calling thread" : "in steps";
}

// Drives one probe to its end; in steps, each Continue only looks (0 ms)
// and the test sleeps between looks, so the probe's own wait is never used.
ProbeResult Drive(TIdTCPClient& client, const ProbeSettings& settings, Driving driving, int* steps = nullptr) {
  Probe<TIdTCPClient> probe(client, settings);
  if (driving == Driving::OnTheCallingThread) return probe.Run();
  int count = 1;
  bool ended = probe.Start();
  while (!ended) {
    EXPECT_NE(client.ConnectingSocket(), Id_INVALID_SOCKET) << "no socket to wait for between the steps";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ended = probe.Continue(0);
    ++count;
  }
  EXPECT_EQ(client.ConnectingSocket(), Id_INVALID_SOCKET) << "a socket left to wait for after the end";
  if (steps != nullptr) *steps = count;
  return probe.Result();
}

// A host name that the resolver refuses at once, without asking anyone: a
// label longer than 63 bytes.
std::string UnresolvableName() { return std::string(64, 'a') + ".invalid"; }

struct OutcomeCase {
  const char* name;
  // Sets the client's target; the peer it needs lives in the fixture.
  std::function<void(TIdTCPClient&)> target;
  std::int32_t limitMs;
  ProbeOutcome outcome;
  std::optional<int> errorCode;
  // The message, or empty when the outcome has none.
  std::string message;
  // The address connected to or tried; empty when there is none.
  std::string address;
  // A lookup ran (and its time is reported, also when it failed).
  bool lookedUp = false;
};

class EngineProbe : public ::testing::TestWithParam<Driving> {
 protected:
  void SetUp() override { usersBefore_ = SharedStackUsers(); }
  void TearDown() override { EXPECT_EQ(SharedStackUsers(), usersBefore_) << "a stack use was not given back"; }

  std::uint32_t usersBefore_ = 0;
};

TEST_P(EngineProbe, TellsEachOutcomeWithItsCodeTextAndAddress) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  RefusedPort refused;
  LoopbackPeer neverAnswers(PeerBehaviour::NeverAnswers);
  const auto at = [](std::string host, std::uint16_t port, TIdIPVersion family = Id_IPv4) {
    return [host, port, family](TIdTCPClient& client) {
      client.SetHost(host);
      client.SetPort(port);
      client.SetIPVersion(family);
    };
  };
  const OutcomeCase cases[] = {
      {"a listener", at("127.0.0.1", silent.Port()), 2000, ProbeOutcome::Reply, std::nullopt, "", "127.0.0.1"},
      {"a refused port", at("127.0.0.1", refused.Port()), 2000, ProbeOutcome::Error, 10061,
       "Socket Error # 10061\r\nConnection refused.", "127.0.0.1"},
      {"a peer that never answers", at("127.0.0.1", neverAnswers.Port()), 300, ProbeOutcome::Timeout, std::nullopt,
       "Connect timed out.", "127.0.0.1"},
      {"a name that does not resolve", at(UnresolvableName(), 80), 2000, ProbeOutcome::Error, 11001,
       "Socket Error # 11001\r\nHost not found.", "", true},
      {"port 0", at("127.0.0.1", 0), 2000, ProbeOutcome::Error, std::nullopt, "", ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + DrivingName(GetParam()));
    std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
    c.target(*client);
    const ProbeResult result = Drive(*client, ProbeSettings{c.limitMs}, GetParam());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.errorCode, c.errorCode);
    if (c.outcome != ProbeOutcome::Reply) {
      EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(result.address, c.address);
    EXPECT_EQ(result.family, Id_IPv4);
    EXPECT_EQ(result.lookupTime.has_value(), c.lookedUp);
    EXPECT_FALSE(client->IsConnected()) << "the probe left the connection up";
  }
}

TEST_P(EngineProbe, AReplyTimesTheHandshakeAndTheClientProbesAgain) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(silent.Port());
  for (int probe = 1; probe <= 3; ++probe) {
    SCOPED_TRACE(probe);
    const Clock::time_point started = Clock::now();
    const ProbeResult result = Drive(*client, ProbeSettings{}, GetParam());
    const auto span = Clock::now() - started;
    ASSERT_EQ(result.outcome, ProbeOutcome::Reply) << result.message;
    EXPECT_GT(result.connectTime.count(), 0);
    EXPECT_LE(result.connectTime, span) << "the handshake cannot outlast the probe";
    EXPECT_TRUE(result.message.empty());
  }
  EXPECT_TRUE(silent.WaitHandled(3, std::chrono::seconds(5)));
}

TEST_P(EngineProbe, APeerThatClosedAtOnceIsNoResponse) {
  LoopbackPeer closing(PeerBehaviour::CloseAtOnce);
  std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(closing.Port());
  // The close must have arrived before the check, or the probe is a reply;
  // a few tries give the peer time to close first.
  std::optional<ProbeResult> noResponse;
  for (int attempt = 0; attempt < 20 && !noResponse; ++attempt) {
    // Connects, then waits for the peer's close before the check would run:
    // the library's check reads what arrived by then.
    client->OnConnected = [&closing, attempt](TComponent*) { closing.WaitHandled(attempt + 1, std::chrono::seconds(2)); };
    const ProbeResult result = Drive(*client, ProbeSettings{}, GetParam());
    if (result.outcome == ProbeOutcome::NoResponse) noResponse = result;
    ASSERT_NE(result.outcome, ProbeOutcome::Error) << result.message;
  }
  ASSERT_TRUE(noResponse.has_value()) << "the peer's close never reached the check";
  EXPECT_GT(noResponse->connectTime.count(), 0);
  EXPECT_EQ(noResponse->address, "127.0.0.1");
  EXPECT_FALSE(client->IsConnected());
}

TEST_P(EngineProbe, AnIPv6AddressIsProbedOverIPv6) {
  LoopbackPeer silent(PeerBehaviour::Silent, peer_sockets::PeerFamily::IPv6);
  std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
  client->SetHost("::1");
  client->SetPort(silent.Port());
  client->SetIPVersion(Id_IPv6);
  const ProbeResult result = Drive(*client, ProbeSettings{}, GetParam());
  ASSERT_EQ(result.outcome, ProbeOutcome::Reply) << result.message;
  EXPECT_EQ(result.family, Id_IPv6);
  EXPECT_EQ(result.address, "0:0:0:0:0:0:0:1");
}

INSTANTIATE_TEST_SUITE_P(Driven, EngineProbe, ::testing::Values(Driving::OnTheCallingThread, Driving::InSteps),
                         [](const ::testing::TestParamInfo<Driving>& info) {
                           return info.param == Driving::OnTheCallingThread ? std::string("OnTheCallingThread")
                                                                           : std::string("InSteps");
                         });

// The steps never wait on their own: a probe of a peer that never answers
// takes many looks, each returning at once, and ends at the limit.
TEST(EngineProbeSteps, StepsOnlyLookAndTheLimitEndsThem) {
  LoopbackPeer neverAnswers(PeerBehaviour::NeverAnswers);
  std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(neverAnswers.Port());
  int steps = 0;
  const Clock::time_point started = Clock::now();
  const ProbeResult result = Drive(*client, ProbeSettings{200}, Driving::InSteps, &steps);
  const auto took = Clock::now() - started;
  EXPECT_EQ(result.outcome, ProbeOutcome::Timeout);
  EXPECT_GE(took, std::chrono::milliseconds(195));
  EXPECT_LT(took, std::chrono::seconds(5));
  // 200 ms of 2 ms sleeps: dozens of looks, where a step that waited on
  // its own would have taken one or two.
  EXPECT_GT(steps, 10);
}

TEST(EngineProbeSteps, ContinueWithoutAStartedConnectRaises) {
  std::unique_ptr<TIdTCPClient> client = TIdTCPClient::Create();
  EXPECT_THROW(client->ContinueConnect(0), EIdNotConnected);
}

}  // namespace
