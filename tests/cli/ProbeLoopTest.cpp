/*
 * Checks the probe loop's output, call order and timing against a clock that moves only by script.
 * Each loop test fills the world with probes and a stop condition, lets the fixture's Run drive
 * RunProbes with a fresh FakeClient, and then compares lines, log and connect start times. Two
 * rules of timing run through the expectations: a reply is followed by a pause of 1000 ms counted
 * from after its line, and starts of probes lie at least 125 ms apart. The line texts are tested
 * on their own first, without a world.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "IdException.h"
#include "ProbeFakes.h"
#include "ProbeLoop.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::ProbeClock;
using vantick::cli::fakes::FakeClient;
using vantick::cli::fakes::FakeEnvironment;
using vantick::cli::fakes::FakeWorld;
using vantick::cli::fakes::ScriptedProbe;
using Outcome = ScriptedProbe::Outcome;

ScriptedProbe Connected(ProbeClock::duration takes) { return {Outcome::Connected, takes, {}}; }
ScriptedProbe NotConnected(ProbeClock::duration takes) { return {Outcome::NotConnected, takes, {}}; }
// The message spans two lines, so tests can see that the loop passes the line break through
// untouched.
ScriptedProbe Refused(ProbeClock::duration takes) {
  return {Outcome::Raises, takes,
          [] { throw EIdSocketError(10061, "Socket Error # 10061\r\nConnection refused."); }};
}
ScriptedProbe TimedOut() {
  return {Outcome::Raises, 2000ms, [] { EIdConnectTimeout::RaiseWithMessage("Connect timed out."); }};
}

class ProbeLoop : public ::testing::Test {
 protected:
  void SetUp() override { FakeClient::world = &world; }
  void TearDown() override {
    // The client's destructor still counts and logs in the world, so it has to go while the world
    // exists.
    client.reset();
    FakeClient::world = nullptr;
  }

  // Probes with a fresh client until the world requests a stop.
  void Run() {
    client = FakeClient::Create();
    client->SetHost("LOCALHOST");
    client->SetPort(80);
    // Drops the entries for Create, SetHost and SetPort, so the expected logs begin with the
    // loop's own first call.
    world.log.clear();
    FakeEnvironment environment(world);
    // Returns only after a stop request. A test must therefore set stopAfterConnects or
    // stopDuringPause; an exhausted script does not end the loop, as the fake goes on with
    // unconnected probes.
    vantick::cli::RunProbes(*client, environment);
  }

  FakeWorld world;
  std::unique_ptr<FakeClient> client;
};

struct ElapsedCase {
  ProbeClock::duration elapsed;
  std::string shown;
};

// Halves round away from zero: 500 us shows 001 and 7500 us shows 008, but 99499 us stays at 099.
// Three digits are a minimum, so 999500 us becomes 1000. A negative time loses its sign.
TEST(ReplyLine, ShowsMillisecondsRoundedAndPaddedToThreeDigits) {
  const std::vector<ElapsedCase> cases = {
      {0ns, "000"},       {400us, "000"},      {500us, "001"},       {7ms, "007"},
      {7400us, "007"},    {7500us, "008"},     {99499us, "099"},     {124600us, "125"},
      {125ms, "125"},     {999499us, "999"},   {999500us, "1000"},   {1125ms, "1125"},
      {2000ms, "2000"},   {-7ms, "007"},       {123456789ms, "123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantick::cli::ReplyLine("127.0.0.1", 80, c.elapsed),
              "Reply from 127.0.0.1:80 OK. Time=" + c.shown + "ms")
        << std::chrono::duration_cast<std::chrono::nanoseconds>(c.elapsed).count() << " ns";
  }
}

// 65535 would show as -1 if the port went through a signed 16-bit type. An empty host is printed
// as it is.
TEST(ReplyLine, ShowsHostAsGivenAndPortUnsigned) {
  EXPECT_EQ(vantick::cli::ReplyLine("LOCALHOST", 65535, 125ms), "Reply from LOCALHOST:65535 OK. Time=125ms");
  EXPECT_EQ(vantick::cli::ReplyLine("", 1, 1ms), "Reply from :1 OK. Time=001ms");
}

TEST(NoResponseLine, NamesTheConnectTimeout) {
  EXPECT_EQ(vantick::cli::NoResponseLine(2000), "Not response with timeout=2000");
  EXPECT_EQ(vantick::cli::NoResponseLine(-1), "Not response with timeout=-1");
}

// IsConnected, Disconnect and the write together take 75 ms of fake time, and none of it reaches
// the shown 7400 us, rounded to 007. The line comes after Disconnect, so the connection is not
// held open during the write.
TEST_F(ProbeLoop, ConnectedProbeTimesOnlyTheConnectThenDisconnectsWritesAndPauses) {
  world.script = {Connected(7400us)};
  world.isConnectedTakes = 40ms;
  world.disconnectTakes = 30ms;
  world.writeTakes = 5ms;
  // The stop arrives during the probe, so the pause ends at once; the order
  // of the calls is what matters here.
  world.stopAfterConnects = 1;
  Run();
  EXPECT_EQ(world.lines, (std::vector<std::string>{"Reply from LOCALHOST:80 OK. Time=007ms"}));
  EXPECT_EQ(world.log, (std::vector<std::string>{"SetConnectTimeout 2000", "Connect", "IsConnected", "Disconnect",
                                                 "Line Reply from LOCALHOST:80 OK. Time=007ms"}));
}

TEST_F(ProbeLoop, TheReplyTimeIsTheClientsHandshakeNotTheSpanOfConnect) {
  // A connect that spends most of its time on the name lookup and the
  // socket set-up: only the handshake counts.
  world.script = {Connected(260ms)};
  world.handshake = 41'600us;
  world.stopAfterConnects = 1;
  Run();
  EXPECT_EQ(world.lines, (std::vector<std::string>{"Reply from LOCALHOST:80 OK. Time=042ms"}));
}

// The first probe ends at 3 ms and its line at 4 ms, so the second starts at 1004. By then the 125
// ms spacing has long passed and adds no pause of its own, which is why the second pause of the
// run is that of the second reply.
TEST_F(ProbeLoop, PausesOneSecondAfterAReplyLine) {
  world.script = {Connected(3ms), Connected(3ms)};
  world.writeTakes = 1ms;
  world.stopDuringPause = 2;
  Run();
  EXPECT_EQ(world.log, (std::vector<std::string>{"SetConnectTimeout 2000", "Connect", "IsConnected", "Disconnect",
                                                 "Line Reply from LOCALHOST:80 OK. Time=003ms", "Pause 1000",
                                                 "SetConnectTimeout 2000", "Connect", "IsConnected", "Disconnect",
                                                 "Line Reply from LOCALHOST:80 OK. Time=003ms", "Pause 1000"}));
  ASSERT_EQ(world.connectStartsMs.size(), 2u);
  EXPECT_DOUBLE_EQ(world.connectStartsMs[1], 1004.0);
}

// Without a connection there is nothing to close, so the log must hold no Disconnect.
TEST_F(ProbeLoop, NotConnectedWritesTheConnectTimeoutWithoutDisconnecting) {
  world.script = {NotConnected(1ms)};
  world.stopAfterConnects = 1;
  Run();
  EXPECT_EQ(world.lines, (std::vector<std::string>{"Not response with timeout=2000"}));
  EXPECT_EQ(world.log, (std::vector<std::string>{"SetConnectTimeout 2000", "Connect", "IsConnected",
                                                 "Line Not response with timeout=2000"}));
}

// The last case raises an exception from outside the Id classes, which gets the same treatment.
// The empty message of port 0 still makes one line.
TEST_F(ProbeLoop, AFailureBecomesItsMessageUnchanged) {
  struct FailureCase {
    const char* name;
    std::function<void()> raise;
    std::string line;
  };
  const std::vector<FailureCase> cases = {
      {"socket error", [] { throw EIdSocketError(10061, "Socket Error # 10061\r\nConnection refused."); },
       "Socket Error # 10061\r\nConnection refused."},
      {"time-out", [] { EIdConnectTimeout::RaiseWithMessage("Connect timed out."); }, "Connect timed out."},
      {"port 0", [] { EIdPortRequired::RaiseWithMessage(""); }, ""},
      {"outside the Id family", [] { EConvertError::RaiseWithMessage("not a number"); }, "not a number"},
  };
  for (const auto& c : cases) {
    // The client of the case before is still alive here. Run destroys it when it assigns the new
    // one, so its Destroy entry lands in this fresh world and is removed when Run clears the log.
    world = FakeWorld{};
    world.script = {{Outcome::Raises, 1ms, c.raise}};
    world.stopAfterConnects = 1;
    Run();
    EXPECT_EQ(world.lines, (std::vector<std::string>{c.line})) << c.name;
    EXPECT_EQ(world.log.back(), "Line " + c.line) << c.name;
    // The exception has to skip the connection check altogether.
    EXPECT_EQ(std::count(world.log.begin(), world.log.end(), "IsConnected"), 0) << c.name;
  }
}

TEST_F(ProbeLoop, SetsTheConnectTimeoutBeforeEveryConnect) {
  world.script = {Refused(1ms), NotConnected(1ms), Connected(1ms), Refused(1ms)};
  world.stopAfterConnects = 4;
  Run();
  int pendingTimeouts = 0;
  for (const auto& entry : world.log) {
    if (entry == "SetConnectTimeout 2000") ++pendingTimeouts;
    if (entry == "Connect") {
      // 0 would mean a Connect without a new timeout, 2 a timeout set twice for one probe.
      EXPECT_EQ(pendingTimeouts, 1);
      pendingTimeouts = 0;
    }
  }
  EXPECT_EQ(world.connects, 4);
}

TEST_F(ProbeLoop, NoProbeStartsWithin125MsOfThePreviousStart) {
  // Refusals seen at once are spaced by the floor; a time-out already took
  // longer, so the next probe starts at once; a reply is followed by its
  // one-second pause.
  world.script = {Refused(1ms), Refused(1ms), NotConnected(200us), TimedOut(), Refused(130ms), Connected(2ms),
                  Refused(1ms)};
  world.stopAfterConnects = 7;
  Run();
  // The third probe ends at 250.2 and waits until 375. The time-out runs from 375 to 2375 and the
  // 130 ms refusal to 2505, both past the spacing, so the next probe follows without a wait. The
  // reply ends at 2507 and its pause at 3507.
  const std::vector<double> expected = {0, 125, 250, 375, 2375, 2505, 3507};
  EXPECT_EQ(world.connectStartsMs, expected);
  EXPECT_EQ(world.lines.size(), 7u);
}

// The reply is in at 1 ms and the pause would last until 1001. The stop comes half-way, at 501,
// and the clock must not move after that.
TEST_F(ProbeLoop, AStopDuringTheReplyPauseEndsTheLoopAtOnce) {
  world.script = {Connected(1ms), Connected(1ms)};
  world.stopDuringPause = 1;
  Run();
  EXPECT_EQ(world.connects, 1);
  EXPECT_EQ(world.log.back(), "Pause 1000");
  EXPECT_DOUBLE_EQ(world.Ms(world.now), 501.0);
}

// 124 ms are left of the spacing after a probe of 1 ms. The stop has to be looked at again after
// this wait, or the second scripted probe would still run.
TEST_F(ProbeLoop, AStopDuringTheSpacingWaitStartsNoFurtherProbe) {
  world.script = {Refused(1ms), Refused(1ms)};
  world.stopDuringPause = 1;
  Run();
  EXPECT_EQ(world.connects, 1);
  EXPECT_EQ(world.log.back(), "Pause 124");
}

// The stop is set inside the second Connect, before it raises. That probe still gets its line, and
// the third entry of the script stays unused.
TEST_F(ProbeLoop, AStopDuringAProbeLetsItFinishWithItsLine) {
  world.script = {Refused(1ms), TimedOut(), Refused(1ms)};
  world.stopAfterConnects = 2;
  Run();
  EXPECT_EQ(world.connects, 2);
  EXPECT_EQ(world.lines.back(), "Connect timed out.");
}

// Writing the reply line falls under the same handling as the connect, so its failure is reported
// as a line like that of a failed probe.
TEST_F(ProbeLoop, AFailedReplyLineIsReplacedByTheWriteFailure) {
  world.script = {Connected(1ms)};
  world.failingLines = {"Reply from"};
  world.stopAfterConnects = 1;
  Run();
  ASSERT_EQ(world.lines.size(), 1u);
  // Compared with the message of an equal exception, as the system's text for the code can differ
  // between platforms.
  EXPECT_EQ(world.lines[0], EOSError::ForCode(28).Message());
}

// The line for a failure is written outside that handling: when it cannot be written either, the
// exception ends the loop and reaches the caller.
TEST_F(ProbeLoop, AFailureWhileWritingAFailureEscapes) {
  world.script = {Refused(1ms)};
  world.failingLines = {"Socket Error"};
  world.stopAfterConnects = 1;
  EXPECT_THROW(Run(), EOSError);
}

// The loop turns exceptions of its own family into lines. A std::runtime_error is not one of them,
// so it passes through and leaves no line behind.
TEST_F(ProbeLoop, FailuresFromOutsideTheExceptionFamilyEscape) {
  world.script = {{Outcome::Raises, 1ms, [] { throw std::runtime_error("bad"); }}};
  world.stopAfterConnects = 1;
  EXPECT_THROW(Run(), std::runtime_error);
  EXPECT_TRUE(world.lines.empty());
}

}  // namespace
