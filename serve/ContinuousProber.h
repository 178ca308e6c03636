// The continuous prober of `vantick --serve --targets FILE`: every target of
// the file probed once per interval, each on its own schedule, the starts
// spread over the interval. Its pacing timer runs on the engine's thread, so
// that a start is late only by what the engine itself is doing; each probe
// goes through the prober's one way (lookup, allowed targets, connect, and
// the phases that the target's group asks for, checked as --ca and
// --tls-insecure say), as /probe's do. What the probes gave is kept per target as counters and
// histograms of a fixed size, and read as one consistent snapshot.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "DurationHistogram.h"
#include "TargetProber.h"
#include "TargetSeries.h"
#include "TargetsFile.h"

namespace vantick::serve {

// What a reading of the targets file gave.
enum class ReloadOutcome { Taken, Refused };

// The continuous prober's series and figures as they were at one moment,
// copied so that writing their text holds up no probe.
class WatchSnapshot {
 public:
  // vantick_probes_total's samples, one per target and outcome, without
  // the family's help and type lines (the server's family holds /probe's
  // answers too).
  void AppendProbesTotal(std::string& out) const;
  // Every other family: the per-target series, the pacing and the reloads.
  void AppendFamilies(std::string& out) const;

 private:
  friend class ContinuousProber;
  WatchSnapshot(std::vector<TargetSeries> series, DurationHistogram lateness)
      : series_(std::move(series)), lateness_(std::move(lateness)) {}

  std::vector<TargetSeries> series_;
  DurationHistogram lateness_;
  std::optional<ReloadOutcome> lastReload_;
  std::optional<std::chrono::system_clock::time_point> lastGoodReload_;
};

class ContinuousProber {
 public:
  struct Settings {
    std::chrono::nanoseconds interval{std::chrono::seconds(1)};
    std::chrono::milliseconds timeout{1000};
    std::shared_ptr<const DurationBuckets> buckets;
  };

  // Probes through `prober`, whose engine must be started before the first
  // SetTargets and stopped only after this has stopped.
  ContinuousProber(TargetProber& prober, Settings settings);
  // Stops first.
  ~ContinuousProber();
  ContinuousProber(const ContinuousProber&) = delete;
  ContinuousProber& operator=(const ContinuousProber&) = delete;

  // Takes a new set of targets; from any thread. A target that was there
  // already (the same text, labels and options) keeps its series and its
  // schedule; one that is gone leaves the exposition; a new one starts
  // within one interval, the new ones spread over it.
  void SetTargets(std::vector<WatchedTarget> targets);

  // A reading of the targets file, at `when`; the first one is the start's.
  void RecordReload(ReloadOutcome outcome, std::chrono::system_clock::time_point when);

  // Starts no further probe and waits for those in flight to end (each
  // within its limit; a name lookup that hangs as long as it hangs).
  // Needs the engine's thread to run. Safe to call more than once.
  void Stop();

  WatchSnapshot Snapshot() const;

  // Targets watched now.
  std::size_t Targets() const;
  const Settings& Pace() const { return settings_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched;
  struct Due {
    Clock::time_point when;
    std::shared_ptr<Watched> watched;
    bool operator>(const Due& other) const { return when > other.when; }
  };

  // On the engine's thread.
  void Replace(std::vector<WatchedTarget> targets);
  void Arm();
  void OnPace();
  void StartOrSkip(const std::shared_ptr<Watched>& watched);
  // From whichever thread ended the probe.
  void Ended(const std::shared_ptr<Watched>& watched, const TargetProbeResult& result);

  TargetProber& prober_;
  const Settings settings_;

  // Engine's thread only.
  boost::asio::steady_timer pacer_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> schedule_;
  std::optional<Clock::time_point> armedFor_;

  // Guards what follows, and every target's series.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // By the target's text and labels: the exposition's order.
  std::map<std::string, std::shared_ptr<Watched>> targets_;
  // How late each start came, against its due time.
  DurationHistogram lateness_;
  int probesInFlight_ = 0;
  // The pacer's waits whose handlers have not run yet.
  int pacerWaits_ = 0;
  bool stopping_ = false;
  bool stopTaken_ = false;
  std::optional<ReloadOutcome> lastReload_;
  std::optional<std::chrono::system_clock::time_point> lastGoodReload_;
};

}  // namespace vantick::serve
