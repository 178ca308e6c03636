// The answers in Prometheus's text exposition format: one probe's metrics
// for /probe, the prober's own for /metrics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ProcessFigures.h"
#include "TargetProbe.h"

namespace vantick::serve {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// Why a request got an error status instead of its answer.
enum class Rejection { BadRequest, Forbidden, NotFound, MethodNotAllowed, TooLarge, Busy, Stopping };
inline constexpr Rejection kRejections[] = {Rejection::BadRequest,       Rejection::Forbidden, Rejection::NotFound,
                                            Rejection::MethodNotAllowed, Rejection::TooLarge,  Rejection::Busy,
                                            Rejection::Stopping};

// "bad_request", "forbidden", ...
std::string_view RejectionName(Rejection rejection);

// What the server has answered since it started. Safe to read from any
// thread while the server counts.
class ServerCounters {
 public:
  void CountProbe(ProbeOutcome outcome) { probes_[static_cast<std::size_t>(outcome)].fetch_add(1); }
  void CountRejection(Rejection rejection) { rejections_[static_cast<std::size_t>(rejection)].fetch_add(1); }
  std::uint64_t Probes(ProbeOutcome outcome) const { return probes_[static_cast<std::size_t>(outcome)].load(); }
  std::uint64_t Rejections(Rejection rejection) const {
    return rejections_[static_cast<std::size_t>(rejection)].load();
  }
  // A probe's result that came after its request had been answered as a
  // time-out: dropped, never sent.
  void CountLateResult() { lateResults_.fetch_add(1); }
  std::uint64_t LateResults() const { return lateResults_.load(); }
  // A request log line that the output did not take in time: dropped.
  void CountLogLineDropped() { logLinesDropped_.fetch_add(1); }
  std::uint64_t LogLinesDropped() const { return logLinesDropped_.load(); }
  void ConnectionOpened() { connections_.fetch_add(1); }
  void ConnectionClosed() { connections_.fetch_sub(1); }
  std::int64_t OpenConnections() const { return connections_.load(); }

 private:
  std::array<std::atomic<std::uint64_t>, std::size(kProbeOutcomes)> probes_{};
  std::array<std::atomic<std::uint64_t>, std::size(kRejections)> rejections_{};
  std::atomic<std::uint64_t> lateResults_{0};
  std::atomic<std::uint64_t> logLinesDropped_{0};
  std::atomic<std::int64_t> connections_{0};
};

// The continuous prober's series, taken at one moment (ContinuousProber.h).
class WatchSnapshot;


// probe_success, probe_duration_seconds, probe_dns_lookup_time_seconds and
// probe_ip_protocol as the standard prober names them, then
// probe_tcp_connect_duration_seconds, probe_socket_error_code,
// probe_tcp_syn_retransmits (where the system tells) and
// probe_outcome{outcome=...} for each outcome. With the phases:
// probe_phase_duration_seconds{phase} for each phase that ran to its end
// (resolve, connect, tls, first_byte), and after a TLS handshake that got
// the peer's certificates, also a failed one, probe_ssl_earliest_cert_expiry,
// probe_ssl_last_chain_expiry_timestamp_seconds and, once it succeeded,
// probe_tls_version_info{version}.
std::string ProbeExposition(const ProbeReport& report);

// vantick_probes_total{outcome}, vantick_probes_in_flight,
// vantick_requests_rejected_total{reason}, vantick_late_results_total,
// vantick_connections_open, vantick_request_log_dropped_total,
// vantick_build_info{version} and
// the process_* metrics that `process` holds; with the continuous prober's
// `watch`, its samples of vantick_probes_total and its own families too.
// `room`: the bytes to reserve, the size of the last answer say, so that
// the text of many targets is not moved as it grows.
std::string ServerExposition(const ServerCounters& counters, int probesInFlight, const ProcessFigures& process,
                             const WatchSnapshot* watch = nullptr, std::size_t room = 0);

// The protocol as the library names it ("TLSv1.3") as the standard prober
// labels it: "TLS 1.3".
std::string TlsVersionLabel(std::string_view protocol);

// A number as the exposition format writes it: the shortest decimal text
// that reads back to the same double.
std::string MetricValue(double value);

}  // namespace vantick::serve
