#include "ContinuousProber.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "AddressExpansion.h"
#include "Exposition.h"

namespace vantick::serve {

namespace {

// A target's identity across readings of the file: its text, its labels,
// which of its name's addresses it probes, and its phases: a target whose
// options changed starts its series afresh, as one whose labels changed.
std::string IdentityOf(const WatchedTarget& target) {
  std::string key = target.text;
  for (const auto& [name, value] : target.labels) {
    key.append(1, '\0').append(name).append(1, '\0').append(value);
  }
  if (target.addresses == AddressesProbed::All) key.append(1, '\0').append("\1").append(target.address);
  const engine::PhaseSettings& phases = target.phases;
  if (phases.Any()) {
    key.append(1, '\0').append("\2").append(phases.tls ? "t" : "-").append(phases.firstByte ? "f" : "-");
    // Present or not, then the text: "" is a text too.
    for (const std::optional<std::string>* text : {&target.sni, &phases.expect}) {
      key.append(1, '\0').append(text->has_value() ? "\3" + **text : std::string());
    }
  }
  return key;
}

ProbeQuery QueryOf(const WatchedTarget& watched, std::chrono::milliseconds timeout) {
  ProbeQuery query;
  query.target = watched.target;
  // As /probe without family=: IPv6 for an address in brackets, the
  // client's IPv4 for everything else.
  query.family = watched.target.bracketed ? Id_IPv6 : Id_IPv4;
  if (!watched.address.empty()) {
    // One of the name's addresses, probed as /probe probes an address.
    query.target.host = watched.address;
    query.family = AddressFamily(watched.address);
  }
  query.timeout = timeout;
  query.phases = watched.phases;
  query.sni = watched.sni;
  // A handshake with one of the name's addresses still checks the name, as
  // one with the address that each probe's lookup gives does.
  if (query.phases.tls && !query.sni && !watched.address.empty()) query.sni = watched.target.host;
  return query;
}

std::vector<std::pair<std::string, std::string>> SeriesLabels(const WatchedTarget& target) {
  std::vector<std::pair<std::string, std::string>> labels;
  labels.reserve(target.labels.size() + 2);
  labels.emplace_back("target", target.text);
  if (!target.address.empty()) labels.emplace_back("address", target.address);
  labels.insert(labels.end(), target.labels.begin(), target.labels.end());
  return labels;
}

}  // namespace

struct ContinuousProber::Watched {
  Watched(WatchedTarget givenTarget, const Settings& settings)
      : target(std::move(givenTarget)),
        query(QueryOf(target, settings.timeout)),
        series(SeriesLabels(target), NeedsLookup(query) ? TargetKind::Name : TargetKind::Address, settings.buckets,
               target.phases) {}

  const WatchedTarget target;
  const ProbeQuery query;
  // Under the prober's mutex.
  TargetSeries series;
  bool inFlight = false;
  // Engine's thread only: gone from the file; its last due entry is dropped.
  bool removed = false;
};

ContinuousProber::ContinuousProber(TargetProber& prober, Settings settings)
    : prober_(prober),
      settings_(std::move(settings)),
      pacer_(prober.Engine()),
      lateness_(std::make_shared<const DurationBuckets>(DurationBuckets::Default())) {}

ContinuousProber::~ContinuousProber() { Stop(); }

void ContinuousProber::SetTargets(std::vector<WatchedTarget> targets) {
  boost::asio::post(prober_.Engine(), [this, targets = std::move(targets)]() mutable { Replace(std::move(targets)); });
}

void ContinuousProber::Replace(std::vector<WatchedTarget> targets) {
  std::map<std::string, std::shared_ptr<Watched>> next;
  std::vector<std::shared_ptr<Watched>> added;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (WatchedTarget& target : targets) {
      std::string identity = IdentityOf(target);
      if (next.count(identity) != 0) continue;
      const auto kept = targets_.find(identity);
      if (kept != targets_.end()) {
        next.emplace(std::move(identity), kept->second);
        targets_.erase(kept);
      } else {
        auto watched = std::make_shared<Watched>(std::move(target), settings_);
        added.push_back(watched);
        next.emplace(std::move(identity), std::move(watched));
      }
    }
    // What is left is gone from the file: its series leave the exposition
    // now, and its next due entry finds it removed.
    for (auto& [identity, gone] : targets_) gone->removed = true;
    targets_ = std::move(next);
  }
  // New targets start within one interval, evenly spaced, so that a file of
  // a thousand does not fire in one burst.
  const Clock::time_point now = Clock::now();
  const auto count = static_cast<std::int64_t>(added.size());
  for (std::int64_t i = 0; i < count; ++i) {
    schedule_.push(Due{now + settings_.interval * i / count, added[static_cast<std::size_t>(i)]});
  }
  Arm();
}

void ContinuousProber::Arm() {
  while (!schedule_.empty() && schedule_.top().watched->removed) schedule_.pop();
  if (schedule_.empty()) return;
  const Clock::time_point next = schedule_.top().when;
  // A wait for that moment or an earlier one is on already.
  if (armedFor_ && *armedFor_ <= next) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++pacerWaits_;
  }
  armedFor_ = next;
  // Moving the expiry cancels a later wait that is on; its handler only
  // counts itself out.
  pacer_.expires_at(next);
  pacer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) OnPace();
    // Counted out only after its last use of the members: once the count is
    // zero, a Stop that waits for it may return and this be destroyed.
    std::lock_guard lock(mutex_);
    --pacerWaits_;
    changed_.notify_all();
  });
}

void ContinuousProber::OnPace() {
  armedFor_.reset();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  const Clock::time_point now = Clock::now();
  while (!schedule_.empty() && schedule_.top().when <= now) {
    Due due = schedule_.top();
    schedule_.pop();
    if (due.watched->removed) continue;
    {
      std::lock_guard lock(mutex_);
      lateness_.Add(now - due.when);
    }
    StartOrSkip(due.watched);
    // The next start keeps to the target's own grid; starts that a stalled
    // machine missed altogether are not made up in a burst.
    Clock::time_point next = due.when + settings_.interval;
    if (next <= now) next += (now - next) / settings_.interval * settings_.interval + settings_.interval;
    schedule_.push(Due{next, std::move(due.watched)});
  }
  Arm();
}

void ContinuousProber::StartOrSkip(const std::shared_ptr<Watched>& watched) {
  {
    std::lock_guard lock(mutex_);
    if (watched->inFlight) {
      watched->series.CountSkip();
      return;
    }
    watched->inFlight = true;
    ++probesInFlight_;
  }
  bool taken = false;
  try {
    taken = prober_.TryProbe(watched->query, settings_.timeout,
                             [this, watched](TargetProbeResult result) { Ended(watched, result); });
  } catch (const std::exception&) {
    // No thread for the lookup: this start is skipped like one that found
    // every lookup place taken; the next may find one.
  }
  if (!taken) {
    std::lock_guard lock(mutex_);
    watched->inFlight = false;
    --probesInFlight_;
    watched->series.CountSkip();
    changed_.notify_all();
  }
}

void ContinuousProber::Ended(const std::shared_ptr<Watched>& watched, const TargetProbeResult& result) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  watched->series.Record(result, now);
  watched->inFlight = false;
  --probesInFlight_;
  changed_.notify_all();
}

void ContinuousProber::RecordReload(ReloadOutcome outcome, std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  lastReload_ = outcome;
  if (outcome == ReloadOutcome::Taken) lastGoodReload_ = when;
}

void ContinuousProber::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopTaken_) return;
    stopTaken_ = true;
  }
  boost::asio::post(prober_.Engine(), [this] {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pacer_.cancel();
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ && pacerWaits_ == 0 && probesInFlight_ == 0; });
}

std::size_t ContinuousProber::Targets() const {
  std::lock_guard lock(mutex_);
  return targets_.size();
}

WatchSnapshot ContinuousProber::Snapshot() const {
  // Copying is quick; the text of many targets is not, and meanwhile the
  // engine's thread would wait for the lock to record each probe that ends.
  std::vector<TargetSeries> copies;
  std::lock_guard lock(mutex_);
  copies.reserve(targets_.size());
  for (const auto& [identity, watched] : targets_) copies.push_back(watched->series);
  WatchSnapshot snapshot(std::move(copies), lateness_);
  snapshot.lastReload_ = lastReload_;
  snapshot.lastGoodReload_ = lastGoodReload_;
  return snapshot;
}

void WatchSnapshot::AppendProbesTotal(std::string& out) const {
  for (const TargetSeries& series : series_) series.AppendProbesTotal(out);
}

void WatchSnapshot::AppendFamilies(std::string& text) const {
  std::vector<const TargetSeries*> series;
  series.reserve(series_.size());
  for (const TargetSeries& one : series_) series.push_back(&one);
  AppendTargetFamilies(text, series);

  text.append("# HELP vantick_targets The targets of the targets file probed now\n");
  text.append("# TYPE vantick_targets gauge\n");
  text.append("vantick_targets ").append(MetricValue(static_cast<double>(series_.size()))).append("\n");
  text.append("# HELP vantick_probe_start_lateness_seconds How late each probe started against its schedule\n");
  text.append("# TYPE vantick_probe_start_lateness_seconds histogram\n");
  lateness_.AppendSamples(text, "vantick_probe_start_lateness_seconds", "");
  if (lastReload_) {
    text.append("# HELP vantick_targets_reload_success Whether the last reading of the targets file was taken\n");
    text.append("# TYPE vantick_targets_reload_success gauge\n");
    text.append("vantick_targets_reload_success ").append(*lastReload_ == ReloadOutcome::Taken ? "1" : "0");
    text.append("\n");
  }
  if (lastGoodReload_) {
    const double seconds = std::chrono::duration<double>(lastGoodReload_->time_since_epoch()).count();
    text.append("# HELP vantick_targets_last_reload_timestamp_seconds When the targets file was last taken\n");
    text.append("# TYPE vantick_targets_last_reload_timestamp_seconds gauge\n");
    text.append("vantick_targets_last_reload_timestamp_seconds ").append(MetricValue(seconds)).append("\n");
  }
}

}  // namespace vantick::serve
