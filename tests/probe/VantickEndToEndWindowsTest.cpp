// The built tool on Windows, run as a user would run it: every line ends in
// CR LF, Ctrl-C and Ctrl-Break end the loop with "BYE", and the failure
// report goes to standard error in the OEM code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "LoopbackPeers.h"
#include "ProcessRunner.h"

namespace {

using namespace std::chrono_literals;
using vantick::testing::ProcessOptions;
using vantick::testing::ProcessResult;
using vantick::testing::RunnerClock;
using vantick::testing::TimedLine;

const std::string kBanner =
    "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";
// The banner line, then a line holding one space. Tests that expect no probe lines compare the
// whole output with this; ProbeLines checks the same two lines separately.
const std::string kHead = kBanner + "\r\n \r\n";
const std::string kTimedOut = "Connect timed out.";

ProcessResult RunVantick(ProcessOptions options) {
  return vantick::testing::RunProcess(VANTICK_BINARY, options);
}

ProcessResult RunVantick(std::vector<std::string> arguments) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  return RunVantick(options);
}

// Requests the stop once `text` has appeared `occurrence` times, so a test is tied to what the
// tool has printed and not to how fast it started.
ProcessResult RunUntil(std::vector<std::string> arguments, const std::string& text,
                       int occurrence = 1) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{text, occurrence, 0ms};
  return RunVantick(options);
}

// Stops after a fixed time whatever was printed, so the caller must accept a varying number of
// probe lines.
ProcessResult RunFor(std::vector<std::string> arguments, std::chrono::milliseconds time) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.interruptAfter = time;
  return RunVantick(options);
}

// `host` goes into the expression as it is, so the caller escapes its dots ("127\\.0\\.0\\.1").
// The time needs at least three digits: "005" and "1234" match, "5" does not.
std::regex ReplyPattern(const std::string& host, std::uint16_t port) {
  return std::regex("Reply from " + host + ":" + std::to_string(port) +
                    " OK\\. Time=([0-9]{3,})ms");
}

// True when every LF of `bytes` follows a CR and the text ends with one.
bool EveryLineEndsInCrLf(const std::string& bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
    // The test for 0 comes first because an LF at the very start has no byte before it, and `at -
    // 1` would wrap around.
    if (at == 0 || bytes[at - 1] != '\r') return false;
  }
  // Catches a last line without its end: "abc" holds no LF, so the loop alone would let it pass.
  // Empty output counts as correct.
  return bytes.empty() || bytes.ends_with("\r\n");
}

// The probe lines between the banner and "BYE", without their CR; checks
// that both ends are there and that every line ends in CR LF.
std::vector<TimedLine> ProbeLines(const ProcessResult& result) {
  EXPECT_TRUE(EveryLineEndsInCrLf(result.output)) << result.Describe();
  std::vector<TimedLine> lines = result.outputLines;
  for (auto& line : lines) {
    if (line.text.ends_with('\r')) line.text.pop_back();
  }
  EXPECT_GE(lines.size(), 3u) << result.Describe();
  // EXPECT_GE records the failure but carries on, so this return keeps the indexing below within
  // bounds.
  if (lines.size() < 3) return {};
  EXPECT_EQ(lines[0].text, kBanner);
  EXPECT_EQ(lines[1].text, " ");
  EXPECT_EQ(lines.back().text, "BYE") << result.Describe();
  // Drops the two head lines and "BYE": five lines give two probe lines, and three give none.
  return std::vector<TimedLine>(lines.begin() + 2, lines.end() - 1);
}

void ExpectEndedByStop(const ProcessResult& result) {
  ASSERT_TRUE(result.stopRequested) << result.Describe();
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  EXPECT_FALSE(result.killed);
  // The leading CR LF makes "BYE" a line of its own, not the tail of a half-written one.
  EXPECT_TRUE(result.output.ends_with("\r\nBYE\r\n")) << result.Describe();
  EXPECT_EQ(result.errorOutput, "");
}

double Ms(RunnerClock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

TEST(VantickOnWindows, FewerThanTwoArgumentsPrintTheUsage) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"127.0.0.1"}}) {
    const ProcessResult result = RunVantick(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.output, kHead + "use \"vantick <ip> <port>\"\r\n");
    EXPECT_EQ(result.errorOutput, "");
  }
}

TEST(VantickOnWindows, ABadPortTextEndsWithTheReportOnStandardError) {
  std::string firstAddress;
  // The second text is a number followed by a space, which must be refused just like letters.
  for (const std::string text : {"abc", "80 "}) {
    const ProcessResult result = RunVantick({"127.0.0.1", text});
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_EQ(result.output, kHead) << "port text '" << text << "'";
    const std::string prefix = "Exception EConvertError in module vantick.exe at ";
    const std::string suffix = ".\r\n'" + text + "' is not a valid integer value.\r\n\r\n";
    // Fatal, because the substr below relies on the prefix being there.
    ASSERT_TRUE(result.errorOutput.starts_with(prefix) && result.errorOutput.ends_with(suffix))
        << "port text '" << text << "'\n" << result.Describe();
    const std::string address = result.errorOutput.substr(prefix.size(), 8);
    EXPECT_TRUE(std::regex_match(address, std::regex("[0-9A-F]{8}"))) << address;
    // Prefix and suffix alone would allow extra text between them; the exact size leaves room for
    // the eight digits and nothing else.
    EXPECT_EQ(result.errorOutput.size(), prefix.size() + 8 + suffix.size());
    if (firstAddress.empty()) firstAddress = address;
    EXPECT_EQ(address, firstAddress) << "the same place reads the same in every run";
  }
}

TEST(VantickOnWindows, AListeningPortGivesReplyLines) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const ProcessResult result = RunUntil({"127.0.0.1", std::to_string(peer.Port())}, "Reply from", 2);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  // Exactly two, since the stop is requested at the second reply and must take effect before a
  // third probe reports.
  ASSERT_EQ(lines.size(), 2u) << result.Describe();
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line.text, ReplyPattern("127\\.0\\.0\\.1", peer.Port())))
        << line.text;
  }
  // Arrival times stand in for the pause of one second between probes: 950 allows for jitter in
  // reading, 3000 for a slow machine.
  const double gap = Ms(lines[1].arrived - lines[0].arrived);
  EXPECT_GE(gap, 950);
  EXPECT_LT(gap, 3000);
}

TEST(VantickOnWindows, ARefusedPortGivesTheTwoLinesOfTheRefusal) {
  RefusedPort refused;
  const ProcessResult result = RunFor({"127.0.0.1", std::to_string(refused.Port())}, 1500ms);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  ASSERT_GE(lines.size(), 2u) << result.Describe();
  // Each refusal prints a pair of lines, so an odd count would mean that the stop had split one.
  ASSERT_EQ(lines.size() % 2, 0u) << result.Describe();
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].text, "Socket Error # 10061");
    EXPECT_EQ(lines[i + 1].text, "Connection refused.");
  }
}

TEST(VantickOnWindows, APeerThatNeverAnswersTimesOut) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  const ProcessResult result = RunUntil({"127.0.0.1", std::to_string(peer.Port())}, kTimedOut);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  ASSERT_GE(lines.size(), 1u) << result.Describe();
  EXPECT_EQ(lines[0].text, kTimedOut);
  // Counted from the start of the process, so startup can only lengthen the span; the lower bound
  // shows that the 2000 ms wait was not cut short.
  EXPECT_GE(Ms(lines[0].arrived - result.started), 1800) << result.Describe();
}

TEST(VantickOnWindows, CtrlBreakEndsTheLoopLikeCtrlC) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  ProcessOptions options;
  options.arguments = {"127.0.0.1", std::to_string(peer.Port())};
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{"Reply from", 1, 0ms};
  options.terminateInsteadOfInterrupt = true;
  const ProcessResult result = RunVantick(options);
  ExpectEndedByStop(result);
  EXPECT_EQ(ProbeLines(result).size(), 1u) << result.Describe();
  // The pause after the reply ends at once.
  EXPECT_LT(Ms(result.ended - *result.stopRequested), 800) << result.Describe();
}

// `gap` is the time between the two stops; `endsAtOnce` selects which ending is expected.
struct TwoStopsCase {
  const char* name;
  std::chrono::milliseconds gap;
  bool endsAtOnce;
};

TEST(VantickOnWindows, TwoCtrlCTogetherAreOneStopAndOneAPauseLaterEndsTheWaitAtOnce) {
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
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{kHead, 1, 300ms};
    // The first stop comes 300 ms after the head, so the second falls at about 330 ms or 1300 ms,
    // both inside the 2000 ms wait.
    options.repeatStopAfter = c.gap;
    const ProcessResult result = RunVantick(options);
    ASSERT_TRUE(result.stopRequested) << result.Describe();
    EXPECT_FALSE(result.killed);
    if (c.endsAtOnce) {
      // The status is an unsigned 0xC000013A, and the cast gives the negative int with the same
      // bits, to compare with the signed exit code.
      EXPECT_EQ(result.exitCode, static_cast<int>(STATUS_CONTROL_C_EXIT)) << result.Describe();
      // Neither a timeout line nor "BYE": the second stop ends the process in the middle of its
      // wait.
      EXPECT_EQ(result.output, kHead) << result.Describe();
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.Describe();
      // The pair counts as one stop: the probe under way runs to its timeout, then "BYE" follows
      // without another probe.
      EXPECT_EQ(result.output, kHead + kTimedOut + "\r\nBYE\r\n") << result.Describe();
    }
  }
}

}  // namespace
