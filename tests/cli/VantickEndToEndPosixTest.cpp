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
