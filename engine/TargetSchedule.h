// Many targets on one reactor, each on its own timer, with its own cadence
// (the plain rule or an interval) and its own count. The first starts are
// spread evenly over one interval, so that a thousand targets never fire in
// one burst.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Cadence.h"
#include "Reactor.h"

namespace vantick::engine {

// A target as the run probes it: a job, or the failure of its name's one
// lookup, which every probe of the target then reports.
struct ScheduledTarget {
  std::optional<ProbeJob> job;
  // Only for a target without a job. Held apart, since a result is larger
  // than a job and 10,000 targets that resolved would each carry an empty one.
  std::shared_ptr<const ProbeResult> lookupFailure;
};

// At most this many probes start between two looks of the reactor at its
// sockets. Timers that fall due together (10,000 targets on a thread that
// was held up) would otherwise start every probe before the first end is
// seen: each probe in flight holds its client, handler and reactor state,
// some 3 KiB, and their ends would be taken late.
inline constexpr std::size_t kStartsPerTurn = 64;

struct ScheduleSettings {
  // Probes per target; endless when empty.
  std::optional<std::int32_t> count;
  // From one start of a target to its next; the plain rule when empty.
  std::optional<std::chrono::nanoseconds> interval;
};

struct ScheduledProbe {
  std::size_t target = 0;
  std::int64_t sequence = 0;  // per target, from 1
  std::chrono::system_clock::time_point started;
  ProbeResult result;
  // The same start on the monotonic clock, for durations between probes.
  ProbeClock::time_point startedAt{};
};

class TargetSchedule {
 public:
  using ResultSink = std::function<void(const ScheduledProbe&)>;

  // `finished` runs on the reactor's thread once every target has had its
  // count, or after StopStarting once the probes in flight have ended.
  TargetSchedule(Reactor& reactor, std::vector<ScheduledTarget> targets, ScheduleSettings settings,
                 ResultSink sink, std::function<void()> finished);
  ~TargetSchedule();

  // On the reactor's thread.
  void Start();
  // No further probe starts; those in flight run to their end.
  void StopStarting();

  // From the target's first start to the end of its last probe, or to the
  // stop when that came later; zero when it never started.
  std::chrono::nanoseconds Elapsed(std::size_t target) const;

 private:
  struct Target;

  void Arm(std::size_t index, ProbeClock::time_point at);
  // A target's time to start has come: it starts now, or after the reactor
  // has looked at its sockets once more when this turn has had its starts.
  void Due(std::size_t index);
  void NextTurn();
  void StartProbe(std::size_t index);
  void Ended(std::size_t index, const ProbeResult& result, std::chrono::system_clock::time_point wallStart);
  void CheckFinished();

  Reactor& reactor_;
  const ScheduleSettings settings_;
  ResultSink sink_;
  std::function<void()> finished_;
  std::vector<std::unique_ptr<Target>> targets_;
  std::size_t unfinished_ = 0;
  std::size_t inFlight_ = 0;
  bool stopping_ = false;
  bool reportedFinished_ = false;
  // The starts since the reactor last looked at its sockets, and the
  // targets due beyond kStartsPerTurn, in the order they fell due.
  std::size_t startsThisTurn_ = 0;
  std::deque<std::size_t> deferred_;
  // Lets a step posted for the next turn outlive the schedule harmlessly.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace vantick::engine
