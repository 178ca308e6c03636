// The built tool behind a shell pipe, which only a POSIX system has.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "LoopbackPeers.h"
#include "ToolUnderTest.h"

namespace {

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
  const std::string command = "bash -c 'timeout -s KILL 20 \"" + vantick::testing::ToolPath() + "\" 127.0.0.1 " +
                              std::to_string(refused.Port()) + " 2>\"" + errors +
                              "\" | head -c 1 >/dev/null; echo \"exit=${PIPESTATUS[0]}\"'";
  EXPECT_EQ(ShellOutput(command), "exit=1\n");
  const std::string report = ShellOutput("cat '" + errors + "'");
  EXPECT_EQ(report.rfind("Exception EOSError in module vantick at ", 0), 0u) << report;
  EXPECT_NE(report.find("Broken pipe"), std::string::npos) << report;
  std::remove(errors.c_str());
}

}  // namespace
