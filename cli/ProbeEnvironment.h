// What the probe loop needs of its surroundings: a monotonic clock, the
// console and the request to stop. Tests put a scripted one in its place.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "Console.h"

namespace vantick::cli {

using ProbeClock = std::chrono::steady_clock;
// The calendar time that timestamps show; never used for a duration.
using WallClock = std::chrono::system_clock;

class ProbeEnvironment {
 public:
  virtual ~ProbeEnvironment() = default;

  virtual ProbeClock::time_point Now() = 0;

  virtual WallClock::time_point WallNow() = 0;

  // Writes one line of standard output. Raises an Exception when it cannot.
  // The console may drop a line at a stop, when the output takes nothing.
  virtual void WriteLine(std::string_view text) = 0;

  // Writes one line of standard error. Never raises.
  virtual void WriteErrorLine(std::string_view text) = 0;

  // Returns at `deadline`, or as soon as a stop has been requested.
  virtual void PauseUntil(ProbeClock::time_point deadline) = 0;

  virtual bool StopRequested() = 0;

  // Makes the platform's request to read the configuration again (SIGHUP on
  // POSIX) a request that ReloadRequested reports, instead of its default
  // effect, from now on. Only a service with a file to read again calls it.
  virtual void ListenForReload() {}

  // True once for all the requests to read the configuration again since
  // the last call; never waits. Always false before ListenForReload.
  virtual bool ReloadRequested() { return false; }
};

// The exit code of a tool that was stopped while its standard output took
// nothing (a reader that had stopped reading): the line under way was
// dropped, and "BYE" too unless the output took it at once.
inline constexpr int kExitStoppedWhileOutputBlocked = 3;

// The real surroundings: standard output, the steady clock, the process's
// interrupt and termination signals, and, once asked, its hang-up signal.
class ConsoleEnvironment final : public ProbeEnvironment {
 public:
  ProbeClock::time_point Now() override { return ProbeClock::now(); }
  WallClock::time_point WallNow() override { return WallClock::now(); }
  void WriteLine(std::string_view text) override {
    if (console::WriteLine(text) == console::LineOutcome::DroppedAtStop) lineDropped_ = true;
  }
  void WriteErrorLine(std::string_view text) override { console::WriteErrorLine(text); }
  void PauseUntil(ProbeClock::time_point deadline) override { stop_.WaitUntil(deadline); }
  bool StopRequested() override { return stop_.Requested(); }
  void ListenForReload() override {
    if (!reload_) reload_.emplace();
  }
  bool ReloadRequested() override { return reload_ && reload_->Requested(); }

  // The tool's exit code after a driver that gave `driverCode`.
  int ExitCode(int driverCode) const { return lineDropped_ ? kExitStoppedWhileOutputBlocked : driverCode; }

 private:
  console::StopSignal stop_;
  // Only for the service that asks for it: every other form keeps the
  // default of a hang-up, the end of the process.
  std::optional<console::ReloadSignal> reload_;
  bool lineDropped_ = false;
};

}  // namespace vantick::cli
