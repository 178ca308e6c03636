/*
 * Starts the built tool through the process runner and checks what its output must have in common
 * from run to run. The run helpers fill in ProcessOptions and end in the RunTool overload that
 * takes options, which adds the tool's path. A test passes the result on to the functions below,
 * which record GoogleTest failures themselves or return lines and patterns for the test to
 * compare.
 */
#include "ToolUnderTest.h"

#include <gtest/gtest.h>

#include <utility>

namespace vantick::testing {

const std::string& ToolPath() {
  static const std::string path = VANTICK_BINARY;
  return path;
}

const std::string& ToolModuleName() {
  static const std::string name = VANTICK_MODULE_NAME;
  return name;
}

// The second line holds one space, so it is not empty; both lines get the platform's line end.
std::string ToolHead() { return ToolText({kToolBanner, " "}); }

ProcessResult RunTool(const ProcessOptions& options) { return RunProcess(ToolPath(), options); }

ProcessResult RunTool(std::vector<std::string> arguments) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  return RunTool(options);
}

ProcessResult RunToolUntil(std::vector<std::string> arguments, const std::string& text, int occurrence,
                           std::chrono::milliseconds delay) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{text, occurrence, delay};
  return RunTool(options);
}

ProcessResult RunToolFor(std::vector<std::string> arguments, std::chrono::milliseconds time) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.interruptAfter = time;
  return RunTool(options);
}

std::vector<TimedLine> ProbeLines(const ProcessResult& result) {
  // The runner splits at LF; what the line end holds before it stays on
  // each line and comes off here.
  const std::string_view beforeLineFeed = kToolLineEnd.substr(0, kToolLineEnd.size() - 1);
  EXPECT_TRUE(result.output.empty() || result.output.ends_with(kToolLineEnd)) << result.Describe();
  std::vector<TimedLine> lines = result.outputLines;
  for (TimedLine& line : lines) {
    EXPECT_TRUE(line.text.ends_with(beforeLineFeed)) << "a line without the platform's line end: [" << line.text
                                                     << "]\n" << result.Describe();
    // On Windows this removes the CR; on POSIX `beforeLineFeed` is empty and nothing is cut.
    if (line.text.ends_with(beforeLineFeed)) line.text.resize(line.text.size() - beforeLineFeed.size());
    EXPECT_EQ(line.text.find('\r'), std::string::npos) << "a stray CR: [" << line.text << "]";
  }
  EXPECT_GE(lines.size(), 3u) << result.Describe();
  // EXPECT_GE doesn't end the function, so this return keeps the indexing below in range.
  if (lines.size() < 3) return {};
  EXPECT_EQ(lines[0].text, kToolBanner);
  EXPECT_EQ(lines[1].text, " ");
  EXPECT_EQ(lines.back().text, "BYE") << result.Describe();
  // Of banner, space, a, b, "BYE" this returns a and b.
  return std::vector<TimedLine>(lines.begin() + 2, lines.end() - 1);
}

void ExpectEndedByStop(const ProcessResult& result) {
  ASSERT_TRUE(result.stopRequested) << result.Describe();
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  EXPECT_FALSE(result.killed);
  // The empty string adds a bare line end, so "BYE" must start a line of its own: on POSIX the
  // output must end in "\nBYE\n".
  EXPECT_TRUE(result.output.ends_with(ToolText({"", "BYE"}))) << result.Describe();
  EXPECT_EQ(result.errorOutput, "");
}

// `hostPattern` goes in as regex text, so a dot meant literally must be escaped by the caller. The
// time needs at least three digits: "007" matches, "7" does not.
std::regex ReplyPattern(const std::string& hostPattern, std::uint16_t port) {
  return std::regex("Reply from " + hostPattern + ":" + std::to_string(port) + " OK\\. Time=([0-9]{3,})ms");
}

double Ms(RunnerClock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

std::vector<std::string> LinesBeforeSummary(const ProcessResult& result) {
  std::vector<std::string> lines = result.Lines();
  std::vector<std::string> probes;
  // Index 2 skips the banner and the line after it. Without a summary header the loop runs to the
  // last line, and output of two lines or fewer gives an empty list.
  for (std::size_t i = 2; i < lines.size() && !lines[i].starts_with("--- "); ++i) {
    std::string line = lines[i];
    if (line.ends_with('\r')) line.pop_back();
    probes.push_back(line);
  }
  return probes;
}

}  // namespace vantick::testing
