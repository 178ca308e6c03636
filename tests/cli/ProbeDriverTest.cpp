/*
 * Runs the whole command through RunVantick with the fake client and environment, and checks the
 * lines written and the order of the calls. A test fills a FakeWorld with scripted probes and a
 * stop condition, runs the command line, then reads lines, log and counters from that world.
 * FakeClient::Create is static and finds the world through a static pointer, so the pointer must
 * be set before a run and cleared before the world goes away. A run that reaches the probe loop
 * needs a stop condition to return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Arguments.h"
#include "IdException.h"
#include "ProbeDriver.h"
#include "ProbeFakes.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::CommandLine;
using vantick::cli::RunVantick;
using vantick::cli::fakes::FakeClient;
using vantick::cli::fakes::FakeEnvironment;
using vantick::cli::fakes::FakeWorld;
using vantick::cli::fakes::ScriptedProbe;

const std::string kBanner = "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";
const std::string kUsage = "use \"vantick <ip> <port>\"";

class ProbeDriver : public ::testing::Test {
 protected:
  void SetUp() override { FakeClient::world = &world; }
  void TearDown() override { FakeClient::world = nullptr; }

  // The environment lives for one run, while the world outlives it, so its records can be read
  // afterwards, even when the run ends in an exception.
  int Run(std::vector<std::string> arguments) {
    FakeEnvironment environment(world);
    return RunVantick<FakeClient>(CommandLine(std::move(arguments)), environment);
  }

  FakeWorld world;
};

// The third case has three entries but two are empty, and it still gets the usage: empty texts do
// not count as arguments.
TEST_F(ProbeDriver, FewerThanTwoArgumentsGiveTheUsageAndNoClient) {
  const std::vector<std::vector<std::string>> cases = {{}, {"127.0.0.1"}, {"", "80", ""}};
  for (const auto& arguments : cases) {
    // Assigning in place empties the records of the case before and keeps the address that
    // FakeClient::world points to.
    world = FakeWorld{};
    EXPECT_EQ(Run(arguments), 0);
    EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " ", kUsage})) << arguments.size() << " arguments";
    EXPECT_EQ(world.created, 0);
    EXPECT_TRUE(world.log == std::vector<std::string>({"Line " + kBanner, "Line  ", "Line " + kUsage}));
  }
}

// 65616 reaches the client unreduced, as the log shows, and the client's port is 65616 - 65536 =
// 80, which the reply line prints. The third argument has no effect.
TEST_F(ProbeDriver, SetsUpOneClientProbesThenDestroysItAndSaysBye) {
  world.script = {{ScriptedProbe::Outcome::Connected, 2ms, {}}, {ScriptedProbe::Outcome::NotConnected, 2ms, {}}};
  world.stopAfterConnects = 2;
  EXPECT_EQ(Run({"LOCALHOST", "65616", "third argument"}), 0);
  EXPECT_EQ(world.created, 1);
  EXPECT_EQ(world.destroyed, 1);
  EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " ", "Reply from LOCALHOST:80 OK. Time=002ms",
                                                   "Not response with timeout=2000", "BYE"}));
  const std::vector<std::string> setUp = {"Line " + kBanner, "Line  ", "Create", "SetHost LOCALHOST",
                                          "SetPort 65616"};
  // Guards the iterator and index arithmetic below: five set-up entries plus the two at the end.
  ASSERT_GE(world.log.size(), setUp.size() + 2);
  EXPECT_EQ(std::vector<std::string>(world.log.begin(), world.log.begin() + 5), setUp);
  // The client is gone before the farewell is written.
  EXPECT_EQ(world.log[world.log.size() - 2], "Destroy");
  EXPECT_EQ(world.log.back(), "Line BYE");
}

// The port text is converted after Create and SetHost, so the log has no SetPort. Destroy is there
// because unwinding releases the client before the exception reaches the test.
TEST_F(ProbeDriver, ABadPortTextEscapesAfterTheClientWasCreated) {
  world.stopAfterConnects = 1;
  try {
    Run({"127.0.0.1", "80 "});
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& failure) {
    EXPECT_EQ(failure.Message(), "'80 ' is not a valid integer value");
  }
  EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " "}));
  EXPECT_EQ(world.log, (std::vector<std::string>{"Line " + kBanner, "Line  ", "Create", "SetHost 127.0.0.1",
                                                 "Destroy"}));
}

// No "BYE" follows the banner: the exception leaves the run before the farewell.
TEST_F(ProbeDriver, AClientThatCannotBeCreatedEscapes) {
  world.createFails = true;
  EXPECT_THROW(Run({"127.0.0.1", "80"}), EIdStackInitializationFailed);
  EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " "}));
  EXPECT_EQ(world.connects, 0);
}

// An empty failure message still produces a line. The probes take no time, so their starts are
// spaced by the full 125 ms.
TEST_F(ProbeDriver, PortZeroGivesOneEmptyLinePerProbe) {
  for (int i = 0; i < 3; ++i) {
    world.script.push_back({ScriptedProbe::Outcome::Raises, 0ms, [] { EIdPortRequired::RaiseWithMessage(""); }});
  }
  world.stopAfterConnects = 3;
  EXPECT_EQ(Run({"127.0.0.1", "0"}), 0);
  EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " ", "", "", "", "BYE"}));
  EXPECT_EQ(world.connectStartsMs, (std::vector<double>{0, 125, 250}));
}

}  // namespace

namespace {

using vantick::cli::fakes::ScriptedProbe;

// An IPv6 address as host goes to the client without brackets and with
// IPv6 chosen; the reply line shows it as typed. Other hosts are set up as
// they always were, without a word about the version.
TEST(ProbeDriverIPv6, AnIPv6AddressIsProbedOverIPv6AndShownAsTyped) {
  struct Case {
    std::string typed;
    std::vector<std::string> setUp;
  };
  const std::vector<Case> cases = {
      {"[::1]", {"Create", "SetHost ::1", "SetIPVersion 6", "SetPort 22"}},
      {"::1", {"Create", "SetHost ::1", "SetIPVersion 6", "SetPort 22"}},
      {"fe80::1%lo", {"Create", "SetHost fe80::1%lo", "SetIPVersion 6", "SetPort 22"}},
      {"127.0.0.1", {"Create", "SetHost 127.0.0.1", "SetPort 22"}},
      {"[127.0.0.1]", {"Create", "SetHost [127.0.0.1]", "SetPort 22"}},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    world.script = {{ScriptedProbe::Outcome::Connected, 1ms, {}}};
    world.stopAfterConnects = 1;
    // A plain TEST has no SetUp, so each case sets the pointer to its own local world.
    FakeClient::world = &world;
    FakeEnvironment environment(world);
    EXPECT_EQ(RunVantick<FakeClient>(CommandLine({c.typed, "22"}), environment), 0);
    // Cleared before the checks, since a failing ASSERT leaves the function and the world ends
    // with the iteration.
    FakeClient::world = nullptr;
    ASSERT_GE(world.log.size(), 2 + c.setUp.size());
    // The first two log entries are the banner and the blank line, written before the client
    // exists.
    EXPECT_EQ(std::vector<std::string>(world.log.begin() + 2, world.log.begin() + 2 + static_cast<long>(c.setUp.size())),
              c.setUp)
        << c.typed;
    ASSERT_EQ(world.lines.size(), 4u) << c.typed;
    EXPECT_EQ(world.lines[2], "Reply from " + c.typed + ":22 OK. Time=001ms");
  }
}

}  // namespace
