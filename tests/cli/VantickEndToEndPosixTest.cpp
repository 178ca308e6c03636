// The built tool where only a POSIX system is tested: behind a shell pipe,
// and the number of probes that a closing or resetting peer and port 0 get
// in a given time, which the Windows tests never checked (under Wine and a
// loaded machine, the time held a single probe).
#include <gtest/gtest.h>

#include <chrono>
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

const std::string kNoResponse = "Not response with timeout=2000";

TEST(VantickProbing, APeerThatClosesOrResetsGivesAReplyOrNoResponse) {
  // Which of the two depends on whether the peer's close has landed when the
  // probe asks; both are right.
  const std::vector<std::pair<const char*, PeerBehaviour>> cases = {{"closes at once", PeerBehaviour::CloseAtOnce},
                                                                    {"resets", PeerBehaviour::Reset}};
  for (const auto& [name, behaviour] : cases) {
    LoopbackPeer peer(behaviour);
    const ProcessResult result = RunToolFor({"127.0.0.1", std::to_string(peer.Port())}, 2500ms);
    ExpectEndedByStop(result);
    const auto lines = ProbeLines(result);
    EXPECT_GE(lines.size(), 2u) << name << "\n" << result.Describe();
    for (const auto& line : lines) {
      EXPECT_TRUE(line.text == kNoResponse || std::regex_match(line.text, ReplyPattern("127\\.0\\.0\\.1", peer.Port())))
          << "a peer that " << name << ": " << line.text;
    }
  }
}

TEST(VantickProbing, PortZeroGivesOneEmptyLinePerProbe) {
  const ProcessResult result = RunToolFor({"127.0.0.1", "65536"}, 1000ms);
  ExpectEndedByStop(result);
  const auto lines = ProbeLines(result);
  for (const auto& line : lines) EXPECT_EQ(line.text, "");
  const double ran = Ms(*result.stopRequested - result.started);
  EXPECT_GE(lines.size(), 2u) << result.Describe();
  EXPECT_LE(static_cast<double>(lines.size()), ran / 125 + 2) << result.Describe();
}

// The local end that -S and -I choose, seen from the peer: Linux answers
// for all of 127.0.0.0/8 on lo, so 127.0.0.2 is a source of this machine
// that differs from the listener's address.
TEST(VantickSource, ThePeerSeesTheSourceAddressAndTheInterfaceCarriesTheProbe) {
  struct SourceCase {
    const char* name;
    std::vector<std::string> options;
    const char* clientAddress;
  };
  const std::vector<SourceCase> cases = {
      {"-S 127.0.0.2", {"-S", "127.0.0.2"}, "127.0.0.2"},
      {"--source 127.0.0.3 with --json", {"--source", "127.0.0.3", "--json"}, "127.0.0.3"},
      {"-I lo", {"-I", "lo"}, "127.0.0.1"},
      {"-I lo and -S 127.0.0.2", {"-I", "lo", "-S", "127.0.0.2"}, "127.0.0.2"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(PeerBehaviour::Silent);
    std::vector<std::string> arguments = c.options;
    for (const std::string& more : {std::string("-c"), std::string("2"), std::string("-i"), std::string("0.1"),
                                    std::string("127.0.0.1"), std::to_string(peer.Port())}) {
      arguments.push_back(more);
    }
    const ProcessResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    const bool twoReplies = result.output.find("2 probes, 2 replies") != std::string::npos ||
                            result.output.find("\"probes\":2,\"replies\":2") != std::string::npos;
    EXPECT_TRUE(twoReplies) << result.Describe();
    ASSERT_TRUE(peer.WaitHandled(2, 5s));
    EXPECT_EQ(peer.ClientAddresses(), (std::vector<std::string>{c.clientAddress, c.clientAddress}));
  }
}

TEST(VantickSource, AnInterfaceThatDoesNotExistIsAUsageErrorThatNamesIt) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const ProcessResult result = RunTool({"-I", "nosuchif", "-c", "1", "127.0.0.1", std::to_string(peer.Port())});
  EXPECT_EQ(result.exitCode, 2) << result.Describe();
  EXPECT_EQ(result.errorOutput, "vantick: there is no network interface 'nosuchif'\nTry 'vantick --help'.\n");
  EXPECT_EQ(peer.Accepted(), 0);
}

// Runs a shell command line and returns what it printed on standard output.
std::string ShellOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

TEST(VantickOutput, AReaderThatGoesAwayGivesTheReportNotASilentDeath) {
  RefusedPort refused;
  const std::string errors = ::testing::TempDir() + "vantick-closed-pipe.err";
  // The reader takes one byte and leaves; the next line the tool writes
  // fails, and so does the attempt to write that failure.
  const std::string command = "bash -c 'timeout -s KILL 20 \"" + ToolPath() + "\" 127.0.0.1 " +
                              std::to_string(refused.Port()) + " 2>\"" + errors +
                              "\" | head -c 1 >/dev/null; echo \"exit=${PIPESTATUS[0]}\"'";
  EXPECT_EQ(ShellOutput(command), "exit=1\n");
  const std::string report = ShellOutput("cat '" + errors + "'");
  EXPECT_EQ(report.rfind("Exception EOSError in module vantick at ", 0), 0u) << report;
  EXPECT_NE(report.find("Broken pipe"), std::string::npos) << report;
  std::remove(errors.c_str());
}

}  // namespace
