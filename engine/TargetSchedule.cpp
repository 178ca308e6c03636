#include "TargetSchedule.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace vantick::engine {

namespace asio = boost::asio;

struct TargetSchedule::Target {
  Target(asio::io_context& context, ScheduledTarget scheduled) : what(std::move(scheduled)), timer(context) {}
  ScheduledTarget what;
  asio::steady_timer timer;
  std::int64_t started = 0;
  std::optional<ProbeClock::time_point> firstStart;
  ProbeClock::time_point lastStart{};
  // When the target's current (or next) probe was due to start; the first
  // probe's, when it began.
  ProbeClock::time_point due{};
  std::optional<ProbeClock::time_point> ended;
  bool inFlight = false;
  bool done = false;
};

TargetSchedule::TargetSchedule(Reactor& reactor, std::vector<ScheduledTarget> targets, ScheduleSettings settings,
                               ResultSink sink, std::function<void()> finished)
    : reactor_(reactor), settings_(settings), sink_(std::move(sink)), finished_(std::move(finished)) {
  targets_.reserve(targets.size());
  for (ScheduledTarget& target : targets) {
    targets_.push_back(std::make_unique<Target>(reactor_.Context(), std::move(target)));
  }
  unfinished_ = targets_.size();
}

TargetSchedule::~TargetSchedule() = default;

void TargetSchedule::Start() {
  const ProbeClock::time_point begin = ProbeClock::now();
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    Arm(i, begin + FirstStartOffset(i, targets_.size(), settings_.interval));
  }
  CheckFinished();
}

void TargetSchedule::Arm(std::size_t index, ProbeClock::time_point at) {
  Target& target = *targets_[index];
  target.due = at;
  target.timer.expires_at(at);
  target.timer.async_wait([this, index](const boost::system::error_code& error) {
    if (error || stopping_) return;
    Due(index);
  });
}

void TargetSchedule::Due(std::size_t index) {
  if (startsThisTurn_ >= kStartsPerTurn) {
    deferred_.push_back(index);
    return;
  }
  StartProbe(index);
}

void TargetSchedule::NextTurn() {
  // A posted step runs after the handlers that were ready with it, and
  // after the reactor's next look at its sockets.
  startsThisTurn_ = 0;
  while (!deferred_.empty() && startsThisTurn_ < kStartsPerTurn && !stopping_) {
    const std::size_t index = deferred_.front();
    deferred_.pop_front();
    StartProbe(index);
  }
}

void TargetSchedule::StartProbe(std::size_t index) {
  if (startsThisTurn_++ == 0) {
    reactor_.Post([this, life = std::weak_ptr<int>(life_)] {
      if (!life.expired()) NextTurn();
    });
  }
  Target& target = *targets_[index];
  target.lastStart = ProbeClock::now();
  if (!target.firstStart) {
    // The target's series counts from its first start, so that its first
    // interval is never shorter than the others.
    target.firstStart = target.lastStart;
    target.due = target.lastStart;
  }
  ++target.started;
  target.inFlight = true;
  ++inFlight_;
  const auto wallStart = std::chrono::system_clock::now();
  if (target.what.job) {
    reactor_.StartProbe(*target.what.job, [this, index, wallStart](const ProbeResult& result) {
      Ended(index, result, wallStart);
    });
  } else {
    // The name did not resolve before the run: each probe tells that again,
    // on the same cadence as a probe that ran.
    reactor_.Post([this, index, wallStart] {
      static const ProbeResult kNoJob{};
      const std::shared_ptr<const ProbeResult>& failure = targets_[index]->what.lookupFailure;
      Ended(index, failure ? *failure : kNoJob, wallStart);
    });
  }
}

void TargetSchedule::Ended(std::size_t index, const ProbeResult& result, std::chrono::system_clock::time_point wallStart) {
  Target& target = *targets_[index];
  const ProbeClock::time_point now = ProbeClock::now();
  target.inFlight = false;
  --inFlight_;
  const std::int64_t sequence = target.started;
  const bool countReached = settings_.count && target.started >= *settings_.count;
  if (countReached || stopping_) {
    target.done = true;
    target.ended = stopping_ && target.ended ? std::max(*target.ended, now) : now;
    --unfinished_;
  } else {
    // With an interval, the next start is due an interval after this one
    // was due, not after it began: a start that came a little late (a
    // thread held up by the machine's load) would otherwise push every
    // later start of the target back by as much, and the lateness would add
    // up over the run. A probe that ended after its successor was due (a
    // long stall, a time-out longer than the interval) is followed at once,
    // and the series counts from there: no burst of probes to catch up.
    ProbeClock::time_point next;
    if (settings_.interval) {
      next = std::max(NextProbeStart(settings_.interval, target.due, now, result.outcome), now);
    } else {
      next = NextProbeStart(settings_.interval, target.lastStart, now, result.outcome);
    }
    Arm(index, next);
  }
  sink_(ScheduledProbe{index, sequence, wallStart, result, target.lastStart});
  CheckFinished();
}

void TargetSchedule::StopStarting() {
  if (stopping_) return;
  stopping_ = true;
  // Targets that were due and had not started are not in flight: they end
  // here like the others.
  deferred_.clear();
  const ProbeClock::time_point now = ProbeClock::now();
  for (const std::unique_ptr<Target>& target : targets_) {
    target->timer.cancel();
    if (target->done) continue;
    target->ended = now;
    if (!target->inFlight) {
      target->done = true;
      --unfinished_;
    }
  }
  CheckFinished();
}

void TargetSchedule::CheckFinished() {
  if (reportedFinished_ || unfinished_ > 0 || inFlight_ > 0) return;
  reportedFinished_ = true;
  if (finished_) finished_();
}

std::chrono::nanoseconds TargetSchedule::Elapsed(std::size_t index) const {
  const Target& target = *targets_[index];
  if (!target.firstStart || !target.ended) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*target.ended - *target.firstStart);
}

}  // namespace vantick::engine
