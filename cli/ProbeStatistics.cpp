/*
 * Folds each probe into counters, running moments and histograms, so the summary can be drawn at
 * any time without a list of past probes. A full result passes through the outcome overload first,
 * where only a reply feeds the connect times, and then adds its TLS, first-byte and SYN figures.
 */
#include "ProbeStatistics.h"

#include <algorithm>
#include <cmath>

namespace vantick::cli {

void RunningMoments::Add(double value) {
  ++count_;
  if (count_ == 1) {
    min_ = max_ = mean_ = value;
    return;
  }
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
  // One factor uses the old mean, the other the new: 2 then 4 gives delta 2, mean 3 and a sum of 2
  // * 1 = 2.
  const double delta = value - mean_;
  mean_ += delta / static_cast<double>(count_);
  squaredDeviations_ += delta * (value - mean_);
}

double RunningMoments::StandardDeviation() const {
  if (count_ == 0) return 0;
  return std::sqrt(std::max(0.0, squaredDeviations_ / static_cast<double>(count_)));
}

void ProbeStatistics::Add(ProbeOutcome outcome, std::chrono::nanoseconds connectTime) {
  switch (outcome) {
    case ProbeOutcome::Reply:
      ++replies_;
      moments_.Add(static_cast<double>(connectTime.count()));
      histogram_.Add(connectTime.count());
      return;
    case ProbeOutcome::NoResponse: ++noResponses_; return;
    case ProbeOutcome::Timeout: ++timeouts_; return;
    case ProbeOutcome::Error: ++errors_; return;
  }
}

void ProbeStatistics::Add(const ProbeResult& result) {
  Add(result.outcome, result.connectTime);
  if (result.outcome == ProbeOutcome::Reply) {
    if (result.tlsTime) tls_.Add(*result.tlsTime);
    if (result.firstByteTime) firstByte_.Add(*result.firstByteTime);
    if (result.tls) lastTlsReply_ = result;
  }
  // Outside the reply branch, because a probe that timed out may have resent its SYN too.
  if (result.SynRetransmitted()) ++synRetransmitted_;
}

double ProbeStatistics::FailedPercent() const {
  const std::uint64_t probes = Probes();
  return probes == 0 ? 0 : 100.0 * static_cast<double>(Failed()) / static_cast<double>(probes);
}

}  // namespace vantick::cli
