// The built tool where only a POSIX system is tested: behind a shell pipe,
// and the cadence of port-0 probes, which the Windows tests never checked
// (under Wine, one second held a single port-0 probe).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "LoopbackPeers.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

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
