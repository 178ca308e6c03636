// The output lines of a run of many targets on the engine's thread. A line
// goes out at once, unless another went out less than kLineBatchGap before
// it: then it waits, with those that follow, until kLineBatchWait after that
// write (or until kLineBatchBytes wait), and all go out in one. With
// thousands of targets, a wait for the output and a write for each line
// would be a good part of what a probe costs; with fewer, lines come further
// apart than the gap, and none waits or wakes the thread again.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "ProbeEnvironment.h"
#include "Reactor.h"

namespace vantick::cli {

inline constexpr std::chrono::milliseconds kLineBatchGap{1};
inline constexpr std::chrono::milliseconds kLineBatchWait{10};
inline constexpr std::size_t kLineBatchBytes = 64 * 1024;

// Everything but WriteLine goes straight to `output`. Lines that wait are
// handed over joined by CR LF, as the console takes a text of several.
// On the reactor's thread only.
class BatchedLines final : public ProbeEnvironment {
 public:
  BatchedLines(ProbeEnvironment& output, engine::Reactor& reactor);

  ProbeClock::time_point Now() override { return output_.Now(); }
  WallClock::time_point WallNow() override { return output_.WallNow(); }
  void WriteErrorLine(std::string_view text) override { output_.WriteErrorLine(text); }
  void PauseUntil(ProbeClock::time_point deadline) override { output_.PauseUntil(deadline); }
  bool StopRequested() override { return output_.StopRequested(); }

  void WriteLine(std::string_view text) override;

  // Once the reactor has stopped: what is left goes out, and every later
  // line at once.
  void EndBatching();

 private:
  void Flush();

  ProbeEnvironment& output_;
  boost::asio::steady_timer timer_;
  std::string pending_;
  ProbeClock::time_point lastWrite_{};
  bool timerArmed_ = false;
  bool batching_ = true;
};

}  // namespace vantick::cli
