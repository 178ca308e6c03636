// The built tool, run as a user would run it, and what every run of it must
// show whatever the platform. The platform's differences (the line end, the
// exit code of a hurried stop) come from ToolPlatform.h, one per OS, which
// CMake chooses through the include path.
#pragma once

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "ToolPlatform.h"
#include "ToolText.h"

namespace vantick::testing {

inline const std::string kToolBanner =
    "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";

// The path of the built tool, and its program file name as the failure
// report names it ("vantick", or "vantick.exe" on Windows).
const std::string& ToolPath();
const std::string& ToolModuleName();

// The banner and the blank line after it, which start every run.
std::string ToolHead();

ProcessResult RunTool(const ProcessOptions& options);
ProcessResult RunTool(std::vector<std::string> arguments);

// Runs until the `occurrence`-th time the output holds `text`, then asks the
// tool to stop, `delay` after that.
ProcessResult RunToolUntil(std::vector<std::string> arguments, const std::string& text, int occurrence = 1,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Runs for `time`, then asks the tool to stop.
ProcessResult RunToolFor(std::vector<std::string> arguments, std::chrono::milliseconds time);

// The lines between the two banner lines and "BYE", without their line ends.
// Checks that both ends are there, that every line ends with the platform's
// line end, and that no line holds a stray CR.
std::vector<TimedLine> ProbeLines(const ProcessResult& result);

// A run of the options form that ends with its summary: the lines between
// the two banner lines and the summary's header ("--- "), without the CR of
// Windows' line end.
std::vector<std::string> LinesBeforeSummary(const ProcessResult& result);

// A clean end after a stop request: "BYE", exit code 0, nothing on standard
// error.
void ExpectEndedByStop(const ProcessResult& result);

// A reply line for `hostPattern` and `port`; the first group is the time in
// milliseconds.
std::regex ReplyPattern(const std::string& hostPattern, std::uint16_t port);

// Milliseconds, for the loose bounds on the tool's timing.
double Ms(RunnerClock::duration span);

}  // namespace vantick::testing
