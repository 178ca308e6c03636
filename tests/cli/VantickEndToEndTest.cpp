// The built tool, run as a user would run it: its arguments, its standard
// output and error, its exit code and its timing, against peers on loopback.
// The same tests run on every platform; ToolPlatform.h gives what differs
// (the line end, the exit code of a hurried stop).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "LoopbackPeers.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

const std::string kTimedOut = "Connect timed out.";

std::string Hex(unsigned value, const char* prefix) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%X", value);
  return std::string(prefix).append(digits);
}

TEST(VantickCommandLine, FewerThanTwoArgumentsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {{}, {"127.0.0.1"}, {"", "127.0.0.1", ""}};
  for (const auto& arguments : cases) {
    const ProcessResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.output, ToolHead() + ToolText({"use \"vantick <ip> <port>\""}));
    EXPECT_EQ(result.errorOutput, "");
  }
}

TEST(VantickCommandLine, ABadPortTextEndsWithTheReportBeforeAnyProbe) {
  const std::vector<std::string> cases = {"80 ", "8O", "-", "0x", "2147483648", "$100000000", "abc", "\t80"};
  std::string firstAddress;
  for (const auto& text : cases) {
    const ProcessResult result = RunTool({"127.0.0.1", text});
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_EQ(result.output, ToolHead()) << "port text '" << text << "'";
    const std::string prefix = "Exception EConvertError in module " + ToolModuleName() + " at ";
    const std::string suffix = ToolText({".", "'" + text + "' is not a valid integer value.", ""});
    ASSERT_TRUE(result.errorOutput.starts_with(prefix) && result.errorOutput.ends_with(suffix))
        << "port text '" << text << "'\n" << result.Describe();
    const std::string address = result.errorOutput.substr(prefix.size(), 8);
    EXPECT_TRUE(std::regex_match(address, std::regex("[0-9A-F]{8}"))) << address;
    EXPECT_EQ(result.errorOutput.size(), prefix.size() + 8 + suffix.size());
    // The same place reads the same in every run, whatever the load address.
    if (firstAddress.empty()) firstAddress = address;
    EXPECT_EQ(address, firstAddress);
  }
}

TEST(VantickCommandLine, EveryFormOfThePortTextReachesTheSamePort) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const unsigned port = peer.Port();
  const std::vector<std::vector<std::string>> cases = {
      {"127.0.0.1", std::string(" ").append(std::to_string(port))},
      {"127.0.0.1", std::string("+").append(std::to_string(port))},
      {"127.0.0.1", std::string("0").append(std::to_string(port))},
      {"127.0.0.1", Hex(port, "$")},
      {"127.0.0.1", Hex(port, "x")},
      {"127.0.0.1", Hex(port, "0x")},
      {"127.0.0.1", Hex(port, "0X")},
      {"127.0.0.1", std::to_string(static_cast<int>(port) - 65536)},
      {"127.0.0.1", std::to_string(port + 65536)},
      {"127.0.0.1", std::to_string(port), "third argument"},
  };
  for (const auto& arguments : cases) {
    const ProcessResult result = RunToolUntil(arguments, "Reply from");
    ExpectEndedByStop(result);
    const auto lines = ProbeLines(result);
    ASSERT_FALSE(lines.empty()) << "port text '" << arguments[1] << "'";
    EXPECT_TRUE(std::regex_match(lines[0].text, ReplyPattern("127\\.0\\.0\\.1", peer.Port())))
        << "port text '" << arguments[1] << "': " << lines[0].text;
  }
}

TEST(VantickProbing, AListeningPortRepliesAboutOnceASecondWithTheRealConnectTime) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  // The stop comes right after the third reply, during its one-second pause.
  const ProcessResult result = RunToolUntil({"127.0.0.1", std::to_string(peer.Port())}, "Reply from", 3);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  ASSERT_EQ(lines.size(), 3u) << result.Describe();
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line.text, match, ReplyPattern("127\\.0\\.0\\.1", peer.Port()))) << line.text;
    // A loopback connect takes well under a millisecond; a wait that is
    // rounded up to a 125 ms slice would show.
    EXPECT_LT(std::stoi(match[1]), 100) << line.text;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Probes start a second apart; what arrives here also holds each
    // probe's own time and the pipe's delivery, which under Wine on a busy
    // machine can take tens of milliseconds. The bound stays far above the
    // 125 ms of a refused port's cadence.
    const double gap = Ms(lines[i].arrived - lines[i - 1].arrived);
    EXPECT_GE(gap, 850) << "between replies " << i << " and " << i + 1;
    EXPECT_LT(gap, 2500) << "between replies " << i << " and " << i + 1;
  }
  EXPECT_GE(peer.Accepted(), 3);
  // The pause under way ends at once.
  EXPECT_LT(Ms(result.ended - *result.stopRequested), 800) << result.Describe();
}

TEST(VantickProbing, AHostTypedInCapitalsIsShownInCapitals) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const ProcessResult result = RunToolUntil({"LOCALHOST", std::to_string(peer.Port())}, "Reply from");
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0].text, ReplyPattern("LOCALHOST", peer.Port()))) << lines[0].text;
}

TEST(VantickProbing, ARefusedPortGivesTwoLinesPerProbeAboutEightTimesASecond) {
  RefusedPort refused;
  const ProcessResult result = RunToolFor({"127.0.0.1", std::to_string(refused.Port())}, 2000ms);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  ASSERT_GE(lines.size(), 2u) << result.Describe();
  ASSERT_EQ(lines.size() % 2, 0u) << result.Describe();
  const std::size_t probes = lines.size() / 2;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].text, "Socket Error # 10061");
    EXPECT_EQ(lines[i + 1].text, "Connection refused.");
  }
  // No probe starts sooner than 125 ms after the one before: at most 17 in
  // two seconds. A slow machine may manage fewer, but not a handful.
  const double ran = Ms(*result.stopRequested - result.started);
  EXPECT_LE(static_cast<double>(probes), ran / 125 + 2) << result.Describe();
  EXPECT_GE(probes, 5u) << result.Describe();
  if (probes >= 2) {
    const double spread = Ms(lines[lines.size() - 2].arrived - lines[0].arrived);
    EXPECT_GE(spread, static_cast<double>(probes - 1) * 125 * 0.8);
  }
}

TEST(VantickProbing, APeerThatNeverAnswersTimesOutEveryTwoSecondsAndAStopLetsTheWaitFinish) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  // The stop comes 300 ms into the third probe's wait.
  const ProcessResult result = RunToolUntil({"127.0.0.1", std::to_string(peer.Port())}, kTimedOut, 2, 300ms);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  ASSERT_EQ(lines.size(), 3u) << result.Describe();
  for (const auto& line : lines) EXPECT_EQ(line.text, kTimedOut);
  EXPECT_GE(Ms(lines[0].arrived - result.started), 1800) << result.Describe();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const double gap = Ms(lines[i].arrived - lines[i - 1].arrived);
    EXPECT_GE(gap, 1800) << result.Describe();
    EXPECT_LT(gap, 3000) << result.Describe();
  }
  // The probe under way ran to its limit before "BYE".
  const double untilEnd = Ms(result.ended - *result.stopRequested);
  EXPECT_GE(untilEnd, 1000) << result.Describe();
  EXPECT_LT(untilEnd, 3000) << result.Describe();
}

// The termination request: SIGTERM on POSIX, Ctrl-Break on Windows.
TEST(VantickStopping, ATerminationRequestEndsTheLoopLikeAnInterrupt) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  ProcessOptions options;
  options.arguments = {"127.0.0.1", std::to_string(peer.Port())};
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{"Reply from", 1, 0ms};
  options.terminateInsteadOfInterrupt = true;
  const ProcessResult result = RunTool(options);
  ExpectEndedByStop(result);
  EXPECT_EQ(ProbeLines(result).size(), 1u) << result.Describe();
  // The pause after the reply ends at once.
  EXPECT_LT(Ms(result.ended - *result.stopRequested), 800) << result.Describe();
}

struct TwoStopsCase {
  const char* name;
  std::chrono::milliseconds gap;
  bool endsAtOnce;
};

TEST(VantickStopping, TwoStopsTogetherAreOneStopAndOneAPauseLaterEndsTheWaitAtOnce) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  const std::vector<TwoStopsCase> cases = {
      {"30 ms apart", 30ms, false},
      {"one second apart", 1000ms, true},
  };
  for (const TwoStopsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.arguments = {"127.0.0.1", std::to_string(peer.Port())};
    // Both come during the first probe, which waits 2000 ms for its answer.
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{ToolHead(), 1, 300ms};
    options.repeatStopAfter = c.gap;
    const ProcessResult result = RunTool(options);
    ASSERT_TRUE(result.stopRequested) << result.Describe();
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.errorOutput, "");
    if (c.endsAtOnce) {
      EXPECT_EQ(result.exitCode, kExitCodeOfAHurriedStop) << result.Describe();
      EXPECT_EQ(result.output, ToolHead()) << result.Describe();
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.Describe();
      EXPECT_EQ(result.output, ToolHead() + ToolText({kTimedOut, "BYE"})) << result.Describe();
    }
  }
}

}  // namespace
