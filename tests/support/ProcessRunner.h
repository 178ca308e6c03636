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

// Where a standard output stream of the program leads. Anything but Pipe,
// and a StalledPipe for standard output, is for POSIX systems only (the
// Windows runner refuses it).
enum class StreamSetup {
  Pipe,         // a pipe that the runner reads as the program writes
  Closed,       // the descriptor is closed when the program starts
  FullDevice,   // /dev/full: every write fails with ENOSPC
  StalledPipe,  // a pipe of one page (Linux, Windows) that the runner reads only after the program has ended
  FullPipe,     // a StalledPipe that is already full when the program starts; the bytes that
                // filled it are not part of the result
};

struct ProcessOptions {
  std::vector<std::string> arguments;

  StreamSetup output = StreamSetup::Pipe;
  StreamSetup errorOutput = StreamSetup::Pipe;
  // Standard input is /dev/null, or closed when this is set (POSIX only).
  bool inputClosed = false;

  // Asks the program to stop (SIGINT on POSIX) once this long has passed
  // since it started; on Windows, since it first wrote to either output,
  // before which it may not yet take Ctrl-C.
  std::optional<std::chrono::milliseconds> interruptAfter;

  // Asks the program to stop once its standard output holds `text` for the
  // `occurrence`-th time, `delay` after it was seen.
  struct OutputTrigger {
    std::string text;
    int occurrence = 1;
    std::chrono::milliseconds delay{0};
  };
  std::optional<OutputTrigger> interruptWhenOutput;

  // Asks the program to stop once its standard output, a StalledPipe, has
  // taken bytes (on Windows, half its page at least) and then no more for
  // half a second: the program is blocked in a write.
  bool interruptWhenOutputStalls = false;

  // Ask with the termination request (SIGTERM) instead of the interrupt.
  bool terminateInsteadOfInterrupt = false;

  // Asks once more, this long after the first request.
  std::optional<std::chrono::milliseconds> repeatStopAfter;

  // Called with the program's process ID just before the first stop request
  // is sent, while the program still runs (POSIX only).
  std::function<void(long processId)> beforeStop;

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
