/*
 * Writes both metrics answers by appending to a single string: a family's help and type lines
 * first, then its samples, with numbers going through MetricValue. ProbeExposition turns one
 * finished report into text, and AppendPhases adds the phase and TLS families when the report asks
 * for them. ServerExposition reads the shared counters one after another without a lock over the
 * whole, so a count made meanwhile can show in a later family and be absent from an earlier one.
 * The continuous prober's snapshot writes into the same string at two places, and the order of
 * those calls shapes the output.
 */
#include "Exposition.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "ContinuousProber.h"
#include "TargetSeries.h"

#ifndef VANTICK_VERSION
#error "VANTICK_VERSION must be defined by the build"
#endif

namespace vantick::serve {

namespace {

// Keeps the fraction, since the metrics are in seconds: a span of 1,500,000 ns gives 0.0015.
double Seconds(std::chrono::nanoseconds span) { return std::chrono::duration<double>(span).count(); }

// Collects the text of one answer. Nothing checks the order of calls: Family has to come before
// the samples of its name, and these have to follow without another family in between, because the
// format expects a family's lines as one group.
class Exposition {
 public:
  // Starts a metric family with its help and type lines.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void Sample(std::string_view name, double value) {
    text_.append(name).append(" ").append(MetricValue(value)).append("\n");
  }
  // One label; its value is one of the program's own names, which need no
  // escaping.
  void Sample(std::string_view name, std::string_view label, std::string_view labelValue, double value) {
    // For the name probe_phase_duration_seconds, label phase, value tls and 0.25 this gives:
    // probe_phase_duration_seconds{phase="tls"} 0.25
    text_.append(name).append("{").append(label).append("=\"").append(labelValue).append("\"} ");
    text_.append(MetricValue(value)).append("\n");
  }
  void Gauge(std::string_view name, std::string_view help, double value) {
    Family(name, "gauge", help);
    Sample(name, value);
  }
  void Reserve(std::size_t bytes) { text_.reserve(bytes); }
  // For writers of whole families of their own.
  std::string& Text() & { return text_; }
  // Chosen on an rvalue, as in std::move(out).Text(), so the finished text is moved out rather
  // than copied; the object is not used for output afterwards.
  std::string Text() && { return std::move(text_); }

 private:
  std::string text_;
};

// The phases are only there when the query asked for them: a plain probe's
// answer stays as it was.
void AppendPhases(Exposition& out, const ProbeReport& report) {
  if (!report.phasesAsked) return;
  out.Family("probe_phase_duration_seconds", "gauge", "How long each phase of the probe that ran to its end took");
  // Every phase has its own condition, so one that did not finish leaves no line here. A 0 would
  // read as a phase that took no time.
  if (report.lookedUp) out.Sample("probe_phase_duration_seconds", "phase", "resolve", Seconds(report.lookup));
  if (report.connected) out.Sample("probe_phase_duration_seconds", "phase", "connect", Seconds(report.connect));
  if (report.tls) out.Sample("probe_phase_duration_seconds", "phase", "tls", Seconds(*report.tls));
  if (report.firstByte) out.Sample("probe_phase_duration_seconds", "phase", "first_byte", Seconds(*report.firstByte));
  if (!report.tlsSession) return;
  const TIdTLSSessionInfo& session = *report.tlsSession;
  // Both expiry gauges hang on this one value, because the second falls back to it when there is
  // no verified chain.
  if (session.earliestChainExpiry) {
    out.Gauge("probe_ssl_earliest_cert_expiry",
              "The earliest notAfter of the certificates the peer sent, in seconds since the epoch",
              static_cast<double>(*session.earliestChainExpiry));
    // Without a verified chain (a failed check, --tls-insecure) the chain
    // as sent is all there is.
    out.Gauge("probe_ssl_last_chain_expiry_timestamp_seconds",
              "The earliest notAfter of the verified chain, up to its trusted authority (of the chain as sent when "
              "it did not verify), in seconds since the epoch",
              static_cast<double>(session.verifiedChainExpiry.value_or(*session.earliestChainExpiry)));
  }
  // An empty protocol means there is no version to report, so the family is left out with its
  // header. Otherwise the version is in the label and the value is a constant 1.
  if (!session.protocol.empty()) {
    out.Family("probe_tls_version_info", "gauge", "The TLS version the handshake agreed on");
    out.Sample("probe_tls_version_info", "version", TlsVersionLabel(session.protocol), 1);
  }
}

}  // namespace

// Has no default case, so a compiler that checks switches over enums can point out a new
// enumerator without a name. Stopping leaves the switch and takes the last return, which also
// gives a value outside the enum some text.
std::string_view RejectionName(Rejection rejection) {
  switch (rejection) {
    case Rejection::BadRequest:
      return "bad_request";
    case Rejection::Forbidden:
      return "forbidden";
    case Rejection::NotFound:
      return "not_found";
    case Rejection::MethodNotAllowed:
      return "method_not_allowed";
    case Rejection::TooLarge:
      return "too_large";
    case Rejection::Busy:
      return "busy";
    case Rejection::Stopping:
      break;
  }
  return "stopping";
}

std::string TlsVersionLabel(std::string_view protocol) {
  // Drops the four characters "TLSv": "TLSv1.2" becomes "TLS 1.2". A name without that prefix is
  // passed on unchanged.
  if (protocol.starts_with("TLSv")) return "TLS " + std::string(protocol.substr(4));
  return std::string(protocol);
}

std::string MetricValue(double value) {
  // NaN and the infinities are handled first because to_chars would write "nan" and "inf", not the
  // spellings used here.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters: a sign, 17 digits, a point and an
  // exponent such as e-308. The call ignores the locale, so the decimal mark stays a point. It
  // picks the shorter notation: 0.25 stays "0.25", while 100000 becomes "1e+05".
  char digits[32];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  if (error != std::errc()) return "NaN";
  return std::string(digits, end);
}

std::string ProbeExposition(const ProbeReport& report) {
  Exposition out;
  // The gauges down to the socket error code are written for failed probes too, so these series
  // stay present whatever the outcome.
  out.Gauge("probe_success", "Whether the probe got a reply: the port accepted the connection and kept it",
            report.Succeeded() ? 1 : 0);
  out.Gauge("probe_duration_seconds", "How long the whole probe took, name lookup included", Seconds(report.total));
  out.Gauge("probe_dns_lookup_time_seconds", "How long the name lookup took", Seconds(report.lookup));
  out.Gauge("probe_ip_protocol", "The IP version of the probe, 4 or 6",
            static_cast<double>(engine::FamilyNumber(report.family)));
  out.Gauge("probe_tcp_connect_duration_seconds", "How long the TCP handshake took", Seconds(report.connect));
  out.Gauge("probe_socket_error_code",
            "The Winsock code of the failure (10060 for a time-out), 0 when the probe raised none",
            report.socketErrorCode);
  // Absent where the system does not tell: a 0 would claim a clean SYN.
  if (report.synRetransmits) {
    out.Gauge("probe_tcp_syn_retransmits", "How many times the kernel sent the connect's SYN again",
              static_cast<double>(*report.synRetransmits));
  }
  out.Family("probe_outcome", "gauge", "The outcome of the probe: 1 for the one it had, 0 for the others");
  // The outcomes that did not happen get an explicit 0, so a series drops to 0 when the outcome
  // changes instead of disappearing.
  for (const ProbeOutcome outcome : kProbeOutcomes) {
    out.Sample("probe_outcome", "outcome", OutcomeName(outcome), outcome == report.outcome ? 1 : 0);
  }
  AppendPhases(out, report);
  return std::move(out).Text();
}

std::string ServerExposition(const ServerCounters& counters, int probesInFlight, const ProcessFigures& process,
                             const WatchSnapshot* watch, std::size_t room) {
  Exposition out;
  out.Reserve(room);
  out.Family(kProbesTotalName, "counter", kProbesTotalHelp);
  for (const ProbeOutcome outcome : kProbeOutcomes) {
    // A double holds whole numbers exactly up to 2^53, so the cast loses nothing until a counter
    // passes that.
    out.Sample(kProbesTotalName, "outcome", OutcomeName(outcome), static_cast<double>(counters.Probes(outcome)));
  }
  // Has to stay directly after the loop: the snapshot adds samples to the family opened above, and
  // another family in between would split the group.
  if (watch != nullptr) watch->AppendProbesTotal(out.Text());
  out.Gauge("vantick_probes_in_flight", "Probes running now", probesInFlight);
  out.Family("vantick_requests_rejected_total", "counter", "Requests answered with an error status, by reason");
  for (const Rejection rejection : kRejections) {
    out.Sample("vantick_requests_rejected_total", "reason", RejectionName(rejection),
               static_cast<double>(counters.Rejections(rejection)));
  }
  out.Family("vantick_late_results_total", "counter",
             "Probe results that came after their request had been answered as a time-out; dropped, never sent");
  out.Sample("vantick_late_results_total", static_cast<double>(counters.LateResults()));
  out.Gauge("vantick_connections_open", "HTTP connections open now", static_cast<double>(counters.OpenConnections()));
  out.Family("vantick_request_log_dropped_total", "counter",
             "Request log lines dropped because the output took none (-v)");
  out.Sample("vantick_request_log_dropped_total", static_cast<double>(counters.LogLinesDropped()));
  out.Family("vantick_build_info", "gauge", "The version of vantick that answers");
  out.Sample("vantick_build_info", "version", VANTICK_VERSION, 1);

  // The entries refer to the optionals inside `process` and do not copy them, so the table must
  // not outlive that argument.
  const struct {
    const std::optional<double>& value;
    std::string_view name, type, help;
  } processMetrics[] = {
      {process.cpuSeconds, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds."},
      {process.residentBytes, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
      {process.virtualBytes, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."},
      {process.startTimeSeconds, "process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds."},
      {process.openDescriptors, "process_open_fds", "gauge", "Number of open file descriptors."},
      {process.maxDescriptors, "process_max_fds", "gauge", "Maximum number of open file descriptors."},
  };
  for (const auto& metric : processMetrics) {
    // A figure that could not be had drops its whole family, header included, rather than
    // reporting 0.
    if (!metric.value) continue;
    out.Family(metric.name, metric.type, metric.help);
    out.Sample(metric.name, *metric.value);
  }
  // These families bring their own headers, so they can follow once the last process metric is
  // complete.
  if (watch != nullptr) watch->AppendFamilies(out.Text());
  return std::move(out).Text();
}

}  // namespace vantick::serve
