#include "TargetSeries.h"

#include <chrono>

#include "Exposition.h"

namespace vantick::serve {

namespace {

WatchOutcome WatchOutcomeOf(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::Reply:
      return WatchOutcome::Reply;
    case ProbeOutcome::NoResponse:
      return WatchOutcome::NoResponse;
    case ProbeOutcome::Timeout:
      return WatchOutcome::Timeout;
    case ProbeOutcome::Error:
      break;
  }
  return WatchOutcome::Error;
}

// A name's lookup ended when it gave an address or failed; a probe whose
// limit ran out during the lookup has neither an address nor a lookup time.
bool LookupEnded(const ProbeReport& report) { return !report.address.empty() || report.lookup.count() > 0; }

// One family of the scrape. Its # HELP and # TYPE come before its first
// sample, so that a family that has none is left out whole: a # TYPE
// without samples tells a scraper nothing.
class FamilyText {
 public:
  FamilyText(std::string& out, std::string_view name, std::string_view type, std::string_view help)
      : out_(out), name_(name), type_(type), help_(help) {}

  std::string_view Name() const { return name_; }
  // The head once, before the first sample.
  void Begin() {
    if (begun_) return;
    begun_ = true;
    out_.append("# HELP ").append(name_).append(" ").append(help_).append("\n");
    out_.append("# TYPE ").append(name_).append(" ").append(type_).append("\n");
  }
  // A sample's NAME{LABELS} and the space before the value.
  void BeginSample(const TargetSeries& series) {
    Begin();
    out_.append(name_);
    if (!series.LabelText().empty()) out_.append("{").append(series.LabelText()).append("}");
    out_.append(" ");
  }

 private:
  std::string& out_;
  std::string_view name_, type_, help_;
  bool begun_ = false;
};

// Whole seconds and their fraction apart: nanoseconds since 1970 as one
// double lose the last digits, and .25 s would read 0.2499998.
double UnixSeconds(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return static_cast<double>(seconds.count()) + std::chrono::duration<double>(sinceEpoch - seconds).count();
}

}  // namespace

std::string_view WatchOutcomeName(WatchOutcome outcome) {
  switch (outcome) {
    case WatchOutcome::Reply:
      return OutcomeName(ProbeOutcome::Reply);
    case WatchOutcome::NoResponse:
      return OutcomeName(ProbeOutcome::NoResponse);
    case WatchOutcome::Timeout:
      return OutcomeName(ProbeOutcome::Timeout);
    case WatchOutcome::Error:
      return OutcomeName(ProbeOutcome::Error);
    case WatchOutcome::RefusedByAllowList:
      return "refused_by_allow_list";
    case WatchOutcome::Skipped:
      break;
  }
  return "skipped";
}

TargetSeries::TargetSeries(std::span<const std::pair<std::string, std::string>> labels, TargetKind kind,
                           std::shared_ptr<const DurationBuckets> buckets)
    : labelText_(serve::LabelText(labels)), connect_(buckets) {
  if (kind == TargetKind::Name) lookup_.emplace(std::move(buckets));
}

void TargetSeries::Record(const TargetProbeResult& result, std::chrono::system_clock::time_point now) {
  if (std::holds_alternative<ForbiddenAddress>(result)) {
    ++counts_[static_cast<std::size_t>(WatchOutcome::RefusedByAllowList)];
    lastSuccess_ = false;
    return;
  }
  const ProbeReport& report = std::get<ProbeReport>(result);
  ++counts_[static_cast<std::size_t>(WatchOutcomeOf(report.outcome))];
  lastSuccess_ = report.Succeeded();
  if (report.Succeeded()) {
    connect_.Add(report.connect);
    lastReply_ = now;
  }
  if (lookup_ && LookupEnded(report)) lookup_->Add(report.lookup);
  if (report.synRetransmits) synRetransmits_ = synRetransmits_.value_or(0) + *report.synRetransmits;
}

void TargetSeries::CountSkip() { ++counts_[static_cast<std::size_t>(WatchOutcome::Skipped)]; }

void TargetSeries::AppendProbesTotal(std::string& out) const {
  for (const WatchOutcome outcome : kWatchOutcomes) {
    out.append(kProbesTotalName).append("{");
    if (!labelText_.empty()) out.append(labelText_).append(",");
    out.append("outcome=\"").append(WatchOutcomeName(outcome)).append("\"} ");
    AppendCount(out, Count(outcome));
    out.append("\n");
  }
}

void AppendTargetFamilies(std::string& out, std::span<const TargetSeries* const> series) {
  FamilyText connect(out, "vantick_connect_duration_seconds", "histogram",
                     "How long the TCP handshakes of the target's replies took");
  for (const TargetSeries* target : series) {
    connect.Begin();
    target->Connect().AppendSamples(out, connect.Name(), target->LabelText());
  }

  FamilyText lookup(out, "vantick_lookup_duration_seconds", "histogram",
                    "How long the lookups of the target's name took, failed ones included");
  for (const TargetSeries* target : series) {
    if (target->Lookup() == nullptr) continue;
    lookup.Begin();
    target->Lookup()->AppendSamples(out, lookup.Name(), target->LabelText());
  }

  FamilyText success(out, "vantick_probe_success", "gauge", "Whether the target's last ended probe got a reply");
  for (const TargetSeries* target : series) {
    if (!target->LastSuccess()) continue;
    success.BeginSample(*target);
    out.append(*target->LastSuccess() ? "1\n" : "0\n");
  }

  FamilyText lastReply(out, "vantick_last_reply_timestamp_seconds", "gauge",
                       "When the target last replied, in seconds since the Unix epoch");
  for (const TargetSeries* target : series) {
    if (!target->LastReply()) continue;
    lastReply.BeginSample(*target);
    out.append(MetricValue(UnixSeconds(*target->LastReply())));
    out.append("\n");
  }

  FamilyText synRetransmits(out, "vantick_syn_retransmits_total", "counter",
                            "How many times the kernel sent a connect's SYN again, summed over the target's probes");
  for (const TargetSeries* target : series) {
    if (!target->SynRetransmits()) continue;
    synRetransmits.BeginSample(*target);
    AppendCount(out, *target->SynRetransmits());
    out.append("\n");
  }
}

}  // namespace vantick::serve
