// The figures of the summary: how the probes ended, and the connect times
// of the replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "LogHistogram.h"
#include "ProbeResult.h"

namespace vantick::cli {

// Smallest, largest, mean and standard deviation of a series, in one pass
// (Welford's method, which stays accurate over millions of values).
class RunningMoments {
 public:
  void Add(double value);
  std::uint64_t Count() const { return count_; }
  // Each of these is 0 while the series is empty.
  double Min() const { return min_; }
  double Max() const { return max_; }
  double Mean() const { return mean_; }
  // The population standard deviation, ping's "mdev".
  double StandardDeviation() const;

 private:
  std::uint64_t count_ = 0;
  double min_ = 0;
  double max_ = 0;
  double mean_ = 0;
  double squaredDeviations_ = 0;
};

// The times of one phase of the replies, in nanoseconds.
struct PhaseTimes {
  RunningMoments moments;
  LogHistogram histogram;
  void Add(std::chrono::nanoseconds time) {
    moments.Add(static_cast<double>(time.count()));
    histogram.Add(time.count());
  }
};

class ProbeStatistics {
 public:
  void Add(ProbeOutcome outcome, std::chrono::nanoseconds connectTime);
  // The outcome and connect time, and whether the kernel told of a SYN sent
  // again.
  void Add(const ProbeResult& result);

  std::uint64_t Probes() const { return replies_ + noResponses_ + timeouts_ + errors_; }
  std::uint64_t Replies() const { return replies_; }
  std::uint64_t NoResponses() const { return noResponses_; }
  std::uint64_t Timeouts() const { return timeouts_; }
  std::uint64_t Errors() const { return errors_; }
  std::uint64_t Failed() const { return noResponses_ + timeouts_ + errors_; }
  // 0 when there was no probe.
  double FailedPercent() const;
  // Probes whose SYN the kernel sent more than once, whatever their outcome.
  std::uint64_t SynRetransmitted() const { return synRetransmitted_; }

  // The replies' connect times in nanoseconds.
  const RunningMoments& ConnectMoments() const { return moments_; }
  // A percentile of the replies' connect times in nanoseconds, within
  // LogHistogram::kRelativeError. Requires Replies() > 0.
  double ConnectPercentile(int percent) const { return histogram_.ValueAtPercentile(percent); }
  // The replies' connect times in nanoseconds, as the percentiles keep them.
  const LogHistogram& ConnectHistogram() const { return histogram_; }
  // The replies' TLS handshakes and first-byte waits, where they ran.
  const PhaseTimes& TlsTimes() const { return tls_; }
  const PhaseTimes& FirstByteTimes() const { return firstByte_; }
  // The last reply's TLS session, with its days left.
  const std::optional<ProbeResult>& LastTlsReply() const { return lastTlsReply_; }

 private:
  std::uint64_t replies_ = 0;
  std::uint64_t noResponses_ = 0;
  std::uint64_t timeouts_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t synRetransmitted_ = 0;
  RunningMoments moments_;
  LogHistogram histogram_;
  PhaseTimes tls_;
  PhaseTimes firstByte_;
  std::optional<ProbeResult> lastTlsReply_;
};

}  // namespace vantick::cli
