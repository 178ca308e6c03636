// A program that a test leaves running while it does other things (a
// Prometheus server, the tool in serve mode), with both outputs in a file.
// It is ended by its own process id, never by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantick::testing {

class BackgroundProcess {
 public:
  // Raises std::runtime_error when the program cannot be started.
  BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& outputFile);
  // Stops the program if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool Running();
  // The program's process id, for a signal of the test's own.
  long Pid() const { return pid_; }
  // Asks the program to end (SIGTERM), waits up to `limit`, then kills it.
  // The exit code when it ended by itself; empty when a signal ended it.
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  long pid_ = -1;
  std::optional<int> exitCode_;
  bool ended_ = false;
};

// Standard output and error of a background process so far.
std::string ReadFileText(const std::string& path);

// A loopback port that nothing listened on a moment ago, for programs that
// cannot be told to let the system choose.
std::uint16_t UnusedLoopbackPort();

}  // namespace vantick::testing
