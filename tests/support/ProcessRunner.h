// Runs a program as a user would and collects what it writes, with the time
// at which each line of standard output arrived, and how it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantick::testing {

using RunnerClock = std::chrono::steady_clock;

struct ProcessOptions {
  std::vector<std::string> arguments;

  // Asks the program to stop (SIGINT on POSIX) once this long has passed
  // since it started.
  std::optional<std::chrono::milliseconds> interruptAfter;

  // Asks the program to stop once its standard output holds `text` for the
  // `occurrence`-th time, `delay` after it was seen.
  struct OutputTrigger {
    std::string text;
    int occurrence = 1;
    std::chrono::milliseconds delay{0};
  };
  std::optional<OutputTrigger> interruptWhenOutput;

  // Ask with the termination request (SIGTERM) instead of the interrupt.
  bool terminateInsteadOfInterrupt = false;

  // Called with each complete line of standard output (without its LF) as
  // it arrives, on the runner's thread, so that a test can act on what the
  // program says while it runs.
  std::function<void(const std::string& line)> onOutputLine;

  // Past this the program is killed, whatever it is doing.
  std::chrono::milliseconds killAfter{20000};
};

struct TimedLine {
  std::string text;  // without its LF; a CR before the LF stays
  RunnerClock::time_point arrived;
};

struct ProcessResult {
  std::string output;       // standard output, byte for byte
  std::string errorOutput;  // standard error, byte for byte
  std::vector<TimedLine> outputLines;
  // The exit code when the program ended by itself; empty when a signal or
  // the kill ended it.
  std::optional<int> exitCode;
  bool killed = false;  // the killAfter limit ran out
  RunnerClock::time_point started;
  std::optional<RunnerClock::time_point> stopRequested;
  RunnerClock::time_point ended;

  // Texts of the complete lines of standard output.
  std::vector<std::string> Lines() const;
  // How the run ended, for failure messages.
  std::string Describe() const;
};

// Starts `program` with `options.arguments`, standard input empty, and
// waits until it has ended and closed both outputs. Raises std::runtime_error
// when the program cannot be started.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options);

// How often `text` occurs in `haystack` (non-overlapping).
std::size_t CountOccurrences(const std::string& haystack, const std::string& text);

}  // namespace vantick::testing
