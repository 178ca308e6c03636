// The text lines of the options form: the probe lines with their finer
// times and timestamps, and the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ProbeResult.h"
#include "ProbeStatistics.h"

namespace vantick::cli {

// How the probe lines look: the options that change them.
struct ProbeLineStyle {
  bool timestamps = false;
  bool microseconds = false;
  std::int32_t connectTimeoutMs = engine::kDefaultConnectTimeoutMs;
};

// Milliseconds with three decimals ("0.183") of a time in nanoseconds,
// rounded to the microsecond.
std::string MillisecondsText(double nanoseconds);

// Seconds and microseconds since 1970 ("1700000000.123456"), as ping -D
// writes them.
std::string EpochTimestampText(std::chrono::system_clock::time_point time);

// ISO 8601 in UTC with microseconds: "2024-05-01T12:34:56.123456Z".
std::string IsoTimestampText(std::chrono::system_clock::time_point time);

// ISO 8601 in UTC to the second: "2027-01-01T00:00:00Z".
std::string IsoSecondsText(std::int64_t epochSeconds);

// A share in percent without needless decimals: "20", "33.3", "0.001";
// never "0" or "100" for a share that is neither.
std::string PercentText(double percent);

// The probe's text: the plain form's line for its outcome (a socket error's
// two lines joined by CR LF), with the finer time and the timestamp when the
// style asks for them.
std::string ProbeLineText(const ProbeRecord& record, std::string_view host, std::uint16_t port,
                          const ProbeLineStyle& style);

// A text of several lines (a socket error's two, joined by CR LF) as one
// line: each CR LF becomes a blank.
std::string OneLineText(std::string_view text);

// The summary after the last probe: the header, the counts, the failures by
// kind when there were any, and the connect times when there was a reply.
std::vector<std::string> SummaryLines(const ProbeStatistics& statistics, std::string_view host,
                                      std::uint16_t port, std::chrono::nanoseconds elapsed);

}  // namespace vantick::cli
