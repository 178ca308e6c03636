// The built tool, run as a user would run it: its arguments, its standard
// output and error, its exit code and its timing, against peers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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

const std::string kBanner = "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";
// The banner line, then a line holding a single space; ProbeLines checks the same two lines one by
// one.
const std::string kHead = kBanner + "\n \n";
const std::string kNoResponse = "Not response with timeout=2000";
const std::string kTimedOut = "Connect timed out.";

ProcessResult RunVantick(ProcessOptions options) { return vantick::testing::RunProcess(VANTICK_BINARY, options); }

ProcessResult RunVantick(std::vector<std::string> arguments) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  return RunVantick(options);
}

// Runs until the `occurrence`-th line holding `text`, then interrupts.
ProcessResult RunUntil(std::vector<std::string> arguments, const std::string& text, int occurrence = 1,
                       std::chrono::milliseconds delay = 0ms) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  // Occurrences count from 1. The stop goes out `delay` after the matching line, which lets a test
  // place it inside a later probe.
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{text, occurrence, delay};
  return RunVantick(options);
}

// Interrupts by time and not by output, so the number of probes varies with the machine; the tests
// that use it check ranges and not exact counts.
ProcessResult RunFor(std::vector<std::string> arguments, std::chrono::milliseconds time) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.interruptAfter = time;
  return RunVantick(options);
}

std::regex ReplyPattern(const std::string& host, std::uint16_t port) {
  // The host goes into the pattern as it is, so a caller escapes the dots of an address itself.
  // The time takes at least three digits: 1 ms has to read 001.
  return std::regex("Reply from " + host + ":" + std::to_string(port) + " OK\\. Time=([0-9]{3,})ms");
}

// The lines between the two banner lines and "BYE"; checks that both ends
// are there.
std::vector<TimedLine> ProbeLines(const ProcessResult& result) {
  const auto& lines = result.outputLines;
  EXPECT_GE(lines.size(), 3u) << result.Describe();
  // EXPECT_GE lets the function go on, so this return guards the indexing and the iterator range
  // below. With exactly three lines, begin() + 2 equals end() - 1 and the result is empty.
  if (lines.size() < 3) return {};
  EXPECT_EQ(lines[0].text, kBanner);
  EXPECT_EQ(lines[1].text, " ");
  EXPECT_EQ(lines.back().text, "BYE") << result.Describe();
  return std::vector<TimedLine>(lines.begin() + 2, lines.end() - 1);
}

// A clean end after a stop request: "BYE", exit code 0, nothing on
// standard error.
void ExpectEndedByStop(const ProcessResult& result) {
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper alone:
  // the calling test goes on.
  ASSERT_TRUE(result.stopRequested) << result.Describe();
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  EXPECT_FALSE(result.killed);
  // The leading line feed makes "BYE" a line of its own and not the tail of another.
  EXPECT_TRUE(result.output.ends_with("\nBYE\n")) << result.Describe();
  EXPECT_EQ(result.errorOutput, "");
}

double Ms(RunnerClock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

std::string Hex(unsigned value, const char* prefix) {
  char digits[16];
  // Capital digits without leading zeros: 8080 with the prefix "$" becomes "$1F90".
  std::snprintf(digits, sizeof digits, "%X", value);
  return std::string(prefix).append(digits);
}

TEST(VantickCommandLine, FewerThanTwoArgumentsPrintTheUsage) {
  // The last case passes three arguments, two of them empty, and still expects the usage: an empty
  // argument does not count towards the two.
  const std::vector<std::vector<std::string>> cases = {{}, {"127.0.0.1"}, {"", "127.0.0.1", ""}};
  for (const auto& arguments : cases) {
    const ProcessResult result = RunVantick(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.output, kHead + "use \"vantick <ip> <port>\"\n");
    EXPECT_EQ(result.errorOutput, "");
  }
}

TEST(VantickCommandLine, ABadPortTextEndsWithTheReportBeforeAnyProbe) {
  // The texts cover a trailing space, a letter O for a zero, a sign or prefix without digits, and
  // values too large: 2147483648 is one above the largest signed 32-bit integer and $100000000
  // needs 33 bits. The leading tab is refused although the test of valid forms expects a leading
  // space to be taken.
  const std::vector<std::string> cases = {"80 ", "8O", "-", "0x", "2147483648", "$100000000", "abc", "\t80"};
  std::string firstAddress;
  for (const auto& text : cases) {
    const ProcessResult result = RunVantick({"127.0.0.1", text});
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_EQ(result.output, kHead) << "port text '" << text << "'";
    const std::string prefix = "Exception EConvertError in module vantick at ";
    const std::string suffix = ".\n'" + text + "' is not a valid integer value.\n\n";
    // Ends the test on a mismatch, because substr below throws when its start lies past the end of
    // the text.
    ASSERT_TRUE(result.errorOutput.starts_with(prefix) && result.errorOutput.ends_with(suffix))
        << "port text '" << text << "'\n" << result.Describe();
    const std::string address = result.errorOutput.substr(prefix.size(), 8);
    EXPECT_TRUE(std::regex_match(address, std::regex("[0-9A-F]{8}"))) << address;
    // The prefix and suffix checks leave the middle open; the exact length pins it to the eight
    // address digits.
    EXPECT_EQ(result.errorOutput.size(), prefix.size() + 8 + suffix.size());
    // The same place reads the same in every run, whatever the load address.
    if (firstAddress.empty()) firstAddress = address;
    EXPECT_EQ(address, firstAddress);
  }
}

TEST(VantickCommandLine, EveryFormOfThePortTextReachesTheSamePort) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const unsigned port = peer.Port();
  // The port counts modulo 65536: for port 50000, both -15536 and 115536 have to lead back to
  // 50000. The cast to int matters, as the unsigned subtraction would wrap to 4294951760. A
  // leading zero must not switch the text to octal.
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
    const ProcessResult result = RunUntil(arguments, "Reply from");
    ExpectEndedByStop(result);
    const auto lines = ProbeLines(result);
    ASSERT_FALSE(lines.empty()) << "port text '" << arguments[1] << "'";
    // The line has to show the port really probed, so the pattern is built from the peer's port
    // and not from the text typed.
    EXPECT_TRUE(std::regex_match(lines[0].text, ReplyPattern("127\\.0\\.0\\.1", peer.Port())))
        << "port text '" << arguments[1] << "': " << lines[0].text;
  }
}

TEST(VantickProbing, AListeningPortRepliesAboutOnceASecondWithTheRealConnectTime) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  // The stop comes right after the third reply, during its one-second pause.
  const ProcessResult result = RunUntil({"127.0.0.1", std::to_string(peer.Port())}, "Reply from", 3);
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
  // The gaps are between arrivals at the runner, not between probe starts, so the bounds leave
  // room on both sides of one second.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const double gap = Ms(lines[i].arrived - lines[i - 1].arrived);
    EXPECT_GE(gap, 950) << "between replies " << i << " and " << i + 1;
    EXPECT_LT(gap, 2500) << "between replies " << i << " and " << i + 1;
  }
  EXPECT_GE(peer.Accepted(), 3);
  // The pause under way ends at once.
  EXPECT_LT(Ms(result.ended - *result.stopRequested), 800) << result.Describe();
}

TEST(VantickProbing, AHostTypedInCapitalsIsShownInCapitals) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const ProcessResult result = RunUntil({"LOCALHOST", std::to_string(peer.Port())}, "Reply from");
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  ASSERT_FALSE(lines.empty());
  // The match is case-sensitive and covers the whole line, so a host folded to lower case or
  // replaced by its address fails.
  EXPECT_TRUE(std::regex_match(lines[0].text, ReplyPattern("LOCALHOST", peer.Port()))) << lines[0].text;
}

TEST(VantickProbing, ARefusedPortGivesTwoLinesPerProbeAboutEightTimesASecond) {
  RefusedPort refused;
  const ProcessResult result = RunFor({"127.0.0.1", std::to_string(refused.Port())}, 2000ms);
  ExpectEndedByStop(result);
  EXPECT_EQ(result.output.find('\r'), std::string::npos) << "lines end with LF alone";
  const auto lines = ProbeLines(result);
  // Two lines belong to each probe. An odd count would mean a pair cut short, and lines[i + 1]
  // below would then read past the end.
  ASSERT_EQ(lines.size() % 2, 0u) << result.Describe();
  const std::size_t probes = lines.size() / 2;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].text, "Socket Error # 10061");
    EXPECT_EQ(lines[i + 1].text, "Connection refused.");
  }
  // No probe starts sooner than 125 ms after the one before: at most 17 in
  // two seconds. A slow machine may manage fewer, but not a handful.
  const double ran = Ms(*result.stopRequested - result.started);
  // The run is measured up to the actual stop. For 2000 ms the bound is 2000 / 125 + 2 = 18: one
  // probe at the start, sixteen more at 125 ms steps, and one to spare.
  EXPECT_LE(static_cast<double>(probes), ran / 125 + 2) << result.Describe();
  EXPECT_GE(probes, 5u) << result.Describe();
  if (probes >= 2) {
    // The line at size() - 2 is the first one of the last probe, so the spread covers probes - 1
    // gaps. For 16 probes it has to reach 15 * 125 * 0.8 = 1500 ms.
    const double spread = Ms(lines[lines.size() - 2].arrived - lines[0].arrived);
    EXPECT_GE(spread, static_cast<double>(probes - 1) * 125 * 0.8);
  }
}

TEST(VantickProbing, APeerThatNeverAnswersTimesOutEveryTwoSecondsAndAStopLetsTheWaitFinish) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  // The stop comes 300 ms into the third probe's wait.
  const ProcessResult result = RunUntil({"127.0.0.1", std::to_string(peer.Port())}, kTimedOut, 2, 300ms);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  // Three although the trigger is the second time-out: the probe in flight at the stop still
  // prints its own line.
  ASSERT_EQ(lines.size(), 3u) << result.Describe();
  for (const auto& line : lines) EXPECT_EQ(line.text, kTimedOut);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const double gap = Ms(lines[i].arrived - lines[i - 1].arrived);
    // The gap is the two-second limit alone. A one-second pause on top, as after a reply, would
    // bring it to about 3000 ms and break the upper bound.
    EXPECT_GE(gap, 1800) << result.Describe();
    EXPECT_LT(gap, 3000) << result.Describe();
  }
  // The probe under way ran to its limit before "BYE".
  const double untilEnd = Ms(result.ended - *result.stopRequested);
  // A stop 300 ms into a wait of 2000 ms leaves about 1700 ms. Cutting the wait short would fall
  // under the lower bound, and starting a fourth probe would pass the upper one.
  EXPECT_GE(untilEnd, 1000) << result.Describe();
  EXPECT_LT(untilEnd, 3000) << result.Describe();
}

TEST(VantickProbing, APeerThatClosesOrResetsGivesAReplyOrNoResponse) {
  // Which of the two depends on whether the peer's close has landed when the
  // probe asks; both are right.
  const std::vector<std::pair<const char*, PeerBehaviour>> cases = {{"closes at once", PeerBehaviour::CloseAtOnce},
                                                                    {"resets", PeerBehaviour::Reset}};
  for (const auto& [name, behaviour] : cases) {
    LoopbackPeer peer(behaviour);
    const ProcessResult result = RunFor({"127.0.0.1", std::to_string(peer.Port())}, 2500ms);
    ExpectEndedByStop(result);
    const auto lines = ProbeLines(result);
    // Replies come about a second apart, so 2.5 s has room for three; asking for two allows for a
    // slow start.
    EXPECT_GE(lines.size(), 2u) << name << "\n" << result.Describe();
    for (const auto& line : lines) {
      EXPECT_TRUE(line.text == kNoResponse || std::regex_match(line.text, ReplyPattern("127\\.0\\.0\\.1", peer.Port())))
          << "a peer that " << name << ": " << line.text;
    }
  }
}

TEST(VantickProbing, PortZeroGivesOneEmptyLinePerProbe) {
  // 65536 is 0 modulo 65536, so this valid port text leads to port 0.
  const ProcessResult result = RunFor({"127.0.0.1", "65536"}, 1000ms);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  for (const auto& line : lines) EXPECT_EQ(line.text, "");
  const double ran = Ms(*result.stopRequested - result.started);
  // The loop over the lines passes when there are none, so this count is what proves that probes
  // ran. The bound after it gives 1000 / 125 + 2 = 10 for a run of one second.
  EXPECT_GE(lines.size(), 2u) << result.Describe();
  EXPECT_LE(static_cast<double>(lines.size()), ran / 125 + 2) << result.Describe();
}

TEST(VantickStopping, ATerminationRequestEndsTheLoopLikeAnInterrupt) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  ProcessOptions options;
  options.arguments = {"127.0.0.1", std::to_string(peer.Port())};
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{"Reply from", 1, 0ms};
  // Only the kind of stop request differs from the interrupt tests; ExpectEndedByStop then asks
  // for the same clean end.
  options.terminateInsteadOfInterrupt = true;
  const ProcessResult result = RunVantick(options);
  ExpectEndedByStop(result);
  // The stop follows the first reply and falls into the pause after it, so no second probe starts.
  EXPECT_EQ(ProbeLines(result).size(), 1u) << result.Describe();
}

}  // namespace

namespace {

// Runs a shell command line and returns what it printed on standard output.
std::string ShellOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that could not be started gives an empty string, which the callers' comparisons then
  // report as a failure.
  if (pipe == nullptr) return output;
  char buffer[4096];
  // The loop's fread sets this to 0 at the end of the output, which ends the loop. Appending by
  // count keeps any NUL bytes.
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

TEST(VantickOutput, AReaderThatGoesAwayGivesTheReportNotASilentDeath) {
  RefusedPort refused;
  // Standard error goes to a file because the pipe carries standard output alone, and the report
  // has to outlive the broken pipe.
  const std::string errors = ::testing::TempDir() + "vantick-closed-pipe.err";
  // The reader takes one byte and leaves; the next line the tool writes
  // fails, and so does the attempt to write that failure.
  const std::string command = "bash -c 'timeout -s KILL 20 \"" + std::string(VANTICK_BINARY) +
                              "\" 127.0.0.1 " + std::to_string(refused.Port()) + " 2>\"" + errors +
                              "\" | head -c 1 >/dev/null; echo \"exit=${PIPESTATUS[0]}\"'";
  // PIPESTATUS belongs to bash, hence the explicit bash under popen's shell; the single quotes
  // keep that outer shell from expanding it. Entry 0 is the status of timeout, which passes on the
  // tool's own: a death by SIGPIPE would read 141 and a kill after 20 s 137, so 1 means the tool
  // ended by itself. The output of head is thrown away, which leaves the echoed line alone.
  EXPECT_EQ(ShellOutput(command), "exit=1\n");
  const std::string report = ShellOutput("cat '" + errors + "'");
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(report.rfind("Exception EOSError in module vantick at ", 0), 0u) << report;
  EXPECT_NE(report.find("Broken pipe"), std::string::npos) << report;
  std::remove(errors.c_str());
}

}  // namespace
