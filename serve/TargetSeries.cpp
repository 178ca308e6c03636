/*
 * Turns the end of each probe into counts, histograms and last-seen values for one target, and
 * writes those as Prometheus text. The constructor settles which histograms a series has, from the
 * target's kind and its phases; Record and CountSkip then only change values, and the Append
 * functions only read them. An empty optional means that there is nothing to tell: Record skips a
 * histogram that is not there, and the writers leave out the sample. FamilyText carries the same
 * rule up to the family, whose head is written only when a first sample follows.
 */
#include "TargetSeries.h"

#include <chrono>
#include <string>
#include <utility>

#include "Exposition.h"

namespace vantick::serve {

namespace {

// The phase failure is asked first because it is the finer answer: a report with outcome Error and
// phase failure TlsFailure counts as TlsFailure, not as Error. Only a report without a phase
// failure is judged by its outcome.
WatchOutcome WatchOutcomeOf(const ProbeReport& report) {
  switch (report.phaseFailure) {
    case engine::PhaseFailure::TlsFailure:
      return WatchOutcome::TlsFailure;
    case engine::PhaseFailure::UnexpectedReply:
      return WatchOutcome::UnexpectedReply;
    case engine::PhaseFailure::None:
      break;
  }
  switch (report.outcome) {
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
  // Writes nothing yet. The views and the reference are kept, not copied, so the texts and the
  // output string must outlive the object; the callers below pass string literals.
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
    // A series without labels gives the bare name, with no empty braces.
    if (!series.LabelText().empty()) out_.append("{").append(series.LabelText()).append("}");
    out_.append(" ");
  }

 private:
  std::string& out_;
  std::string_view name_, type_, help_;
  bool begun_ = false;
};

// The phases after the connect, as their histograms' `phase` label names
// them (the names of /probe's probe_phase_duration_seconds).
constexpr std::pair<engine::ProbePhase, std::string_view> kPhaseLabels[] = {
    {engine::ProbePhase::Tls, "tls"},
    {engine::ProbePhase::FirstByte, "first_byte"},
};

// A series' escaped labels with one more label after them.
std::string WithLabel(std::string_view labelText, std::string_view name, std::string_view value) {
  // Only the new label is escaped here. The text before it was escaped when the series was built,
  // and a second pass would double its backslashes.
  const std::pair<std::string, std::string> label[] = {{std::string(name), std::string(value)}};
  std::string text(labelText);
  if (!text.empty()) text.append(",");
  return text.append(serve::LabelText(label));
}

// Whole seconds and their fraction apart: nanoseconds since 1970 as one
// double lose the last digits, and .25 s would read 0.2499998.
double UnixSeconds(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // floor rather than a cast, so that the fraction is never negative: 1.25 s splits into 1 and
  // 0.25, and 0.25 s before 1970 into -1 and 0.75, which add up to -0.25 again.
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
    case WatchOutcome::TlsFailure:
      return engine::PhaseFailureName(engine::PhaseFailure::TlsFailure);
    case WatchOutcome::UnexpectedReply:
      return engine::PhaseFailureName(engine::PhaseFailure::UnexpectedReply);
    case WatchOutcome::RefusedByAllowList:
      return "refused_by_allow_list";
    case WatchOutcome::Skipped:
      break;
  }
  return "skipped";
}

// The free LabelText needs its namespace here, since the member of the same name hides it inside
// the class.
TargetSeries::TargetSeries(std::span<const std::pair<std::string, std::string>> labels, TargetKind kind,
                           std::shared_ptr<const DurationBuckets> buckets, const engine::PhaseSettings& phases)
    : labelText_(serve::LabelText(labels)), connect_(buckets), expectsText_(phases.expect.has_value()) {
  if (phases.tls) tls_.emplace(buckets);
  // An expected text can only be judged on the first bytes, so it brings their histogram even
  // where firstByte itself is not set.
  if (phases.firstByte || phases.expect) firstByte_.emplace(buckets);
  // The move must stay the last use of the pointer: the histograms above share the same buckets
  // through copies of it.
  if (kind == TargetKind::Name) lookup_.emplace(std::move(buckets));
}

// A null result means that the series' probes do not run the phase, which differs from a histogram
// that is still empty.
const DurationHistogram* TargetSeries::Phase(engine::ProbePhase phase) const {
  switch (phase) {
    case engine::ProbePhase::Connect:
      return &connect_;
    case engine::ProbePhase::Tls:
      return tls_ ? &*tls_ : nullptr;
    case engine::ProbePhase::FirstByte:
      break;
  }
  return firstByte_ ? &*firstByte_ : nullptr;
}

// Decides only what is written: Record raises the count of an outcome without asking here.
bool TargetSeries::Counts(WatchOutcome outcome) const {
  if (outcome == WatchOutcome::TlsFailure) return tls_.has_value();
  if (outcome == WatchOutcome::UnexpectedReply) return expectsText_;
  return true;
}

void TargetSeries::Record(const TargetProbeResult& result, std::chrono::system_clock::time_point now) {
  if (std::holds_alternative<ForbiddenAddress>(result)) {
    // The enumerator's value is the index, so the enum must run from 0 without gaps and
    // kWatchOutcomes must list every enumerator, or the array made to its size is too short.
    ++counts_[static_cast<std::size_t>(WatchOutcome::RefusedByAllowList)];
    // The last reply, the certificate's expiry and the version keep what earlier probes left
    // there.
    lastSuccess_ = false;
    return;
  }
  const ProbeReport& report = std::get<ProbeReport>(result);
  ++counts_[static_cast<std::size_t>(WatchOutcomeOf(report))];
  lastSuccess_ = report.Succeeded();
  if (report.Succeeded()) {
    connect_.Add(report.connect);
    lastReply_ = now;
  }
  if (lookup_ && LookupEnded(report)) lookup_->Add(report.lookup);
  // A reported 0 also sets the sum, so the series shows 0 from then on. Reports of nothing, 0, 2,
  // nothing and 1 leave it at none, 0, 2, 2 and 3.
  if (report.synRetransmits) synRetransmits_ = synRetransmits_.value_or(0) + *report.synRetransmits;
  if (tls_ && report.tls) tls_->Add(*report.tls);
  if (firstByte_ && report.firstByte) firstByte_->Add(*report.firstByte);
  if (tls_ && report.tlsSession) {
    const TIdTLSSessionInfo& session = *report.tlsSession;
    // Both expiries are set together or not at all, so they always speak of the same handshake.
    // With 1000 as sent and 2000 verified they become 1000 and 2000; without a verified chain,
    // both become 1000.
    if (session.earliestChainExpiry) {
      earliestCertExpiry_ = session.earliestChainExpiry;
      lastChainExpiry_ = session.verifiedChainExpiry.value_or(*session.earliestChainExpiry);
    }
    if (!session.protocol.empty()) tlsVersion_ = TlsVersionLabel(session.protocol);
  }
}

void TargetSeries::CountSkip() { ++counts_[static_cast<std::size_t>(WatchOutcome::Skipped)]; }

void TargetSeries::AppendProbesTotal(std::string& out) const {
  for (const WatchOutcome outcome : kWatchOutcomes) {
    // An outcome that the series can have is written even at 0, so its counter exists before the
    // first such probe.
    if (!Counts(outcome)) continue;
    out.append(kProbesTotalName).append("{");
    if (!labelText_.empty()) out.append(labelText_).append(",");
    out.append("outcome=\"").append(WatchOutcomeName(outcome)).append("\"} ");
    AppendCount(out, Count(outcome));
    out.append("\n");
  }
}

// Walks all series once per family, since the text format wants a family's samples together under
// one head. The pointers must not be null.
void AppendTargetFamilies(std::string& out, std::span<const TargetSeries* const> series) {
  FamilyText connect(out, "vantick_connect_duration_seconds", "histogram",
                     "How long the TCP handshakes of the target's replies took");
  for (const TargetSeries* target : series) {
    // Only the head is written here; the histogram writes whole sample lines itself, from the name
    // and labels it is given.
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

  FamilyText phases(out, "vantick_phase_duration_seconds", "histogram",
                    "How long the phases after the connect took (the TLS handshake, and from then to the first "
                    "bytes), each phase of the target's probes that ran to its end");
  for (const TargetSeries* target : series) {
    for (const auto& [phase, phaseName] : kPhaseLabels) {
      const DurationHistogram* histogram = target->Phase(phase);
      if (histogram == nullptr) continue;
      phases.Begin();
      histogram->AppendSamples(out, phases.Name(), WithLabel(target->LabelText(), "phase", phaseName));
    }
  }

  FamilyText success(out, "vantick_probe_success", "gauge", "Whether the target's last ended probe got a reply");
  for (const TargetSeries* target : series) {
    // Tests whether there is a value, not the value: a failed probe holds false and still gives a
    // sample of 0.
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

  // Whole seconds, as the certificate gives them, written out whole.
  FamilyText earliestExpiry(out, "vantick_ssl_earliest_cert_expiry_timestamp_seconds", "gauge",
                            "The earliest notAfter of the certificates the target sent in its last handshake that got "
                            "them, in seconds since the Unix epoch");
  for (const TargetSeries* target : series) {
    if (!target->EarliestCertExpiry()) continue;
    earliestExpiry.BeginSample(*target);
    out.append(std::to_string(*target->EarliestCertExpiry())).append("\n");
  }

  FamilyText chainExpiry(out, "vantick_ssl_last_chain_expiry_timestamp_seconds", "gauge",
                         "The earliest notAfter of the verified chain of that handshake, up to its trusted authority "
                         "(of the chain as sent when it did not verify), in seconds since the Unix epoch");
  for (const TargetSeries* target : series) {
    if (!target->LastChainExpiry()) continue;
    chainExpiry.BeginSample(*target);
    out.append(std::to_string(*target->LastChainExpiry())).append("\n");
  }

  FamilyText version(out, "vantick_tls_version_info", "gauge",
                     "The TLS version of the target's last handshake that succeeded");
  for (const TargetSeries* target : series) {
    if (!target->TlsVersion()) continue;
    // BeginSample would close the braces before the version could be added, so the line is put
    // together here. A target has one such sample at a time, and a new version replaces the old
    // one's label.
    version.Begin();
    out.append(version.Name()).append("{");
    out.append(WithLabel(target->LabelText(), "version", *target->TlsVersion())).append("} 1\n");
  }
}

}  // namespace vantick::serve
