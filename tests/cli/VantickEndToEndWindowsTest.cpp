// The built tool as only Windows runs it: a stop while standard output
// takes nothing. On POSIX systems the same run is one of the reliability
// tests (tests/reliability/EndingEndToEndTest.cpp), with both stop signals;
// here only Ctrl-C, which Wine can generate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "LoopbackPeers.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

TEST(StopWhileOutputIsBlocked, EndsTheToolAtOnceWithExitCode3AndWholeLinesOnly) {
  RefusedPort refused;
  ProcessOptions options;
  options.arguments = {"127.0.0.1", std::to_string(refused.Port())};
  // Nobody reads the output until the tool has ended: the pipe fills up and
  // the tool's write waits; the stop comes while it waits. A refused probe
  // every 125 ms fills a page in some seconds.
  options.output = StreamSetup::StalledPipe;
  options.interruptWhenOutputStalls = true;
  options.killAfter = 90s;
  const ProcessResult result = RunTool(options);
  ASSERT_TRUE(result.stopRequested) << result.Describe();
  EXPECT_FALSE(result.killed) << result.Describe();
  EXPECT_LT(Ms(result.ended - *result.stopRequested), 5000.0) << result.Describe();
  EXPECT_EQ(result.exitCode, 3) << result.Describe();
  EXPECT_EQ(result.errorOutput, "");
  // Whole lines only, the banner first. "BYE" comes only when the output
  // takes it at once: unlike a POSIX pipe of one page, which a line fills,
  // a Windows pipe has room for it again once the line that waited is
  // cancelled. Then it is the last line.
  EXPECT_TRUE(result.output.starts_with(ToolHead())) << result.Describe();
  EXPECT_TRUE(result.output.ends_with(kToolLineEnd)) << result.Describe();
  std::vector<std::string> lines = result.Lines();
  EXPECT_LE(CountOccurrences(result.output, "BYE"), 1u) << result.Describe();
  if (CountOccurrences(result.output, "BYE") == 1) {
    EXPECT_EQ(lines.back(), "BYE\r") << result.Describe();
    lines.pop_back();
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], i % 2 == 0 ? "Socket Error # 10061\r" : "Connection refused.\r") << "line " << i;
  }
}

}  // namespace
