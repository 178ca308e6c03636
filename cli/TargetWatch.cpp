/*
 * Runs each probe's result through an address tracker and an outage tracker and turns the changes
 * they report into text or JSON lines. The lines go back to the caller, which writes them. Both
 * trackers keep their state from probe to probe, so the probes must come in the order they ran,
 * and the summaries, which read that state, belong after the last one. The reply times for the
 * histogram are not kept here: they come from statistics the caller passes in.
 */
#include "TargetWatch.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <utility>

#include "HistogramText.h"
#include "JsonLines.h"
#include "ProbeLoop.h"
#include "ProbeText.h"
#include "Rtl/RtlFormat.h"
#include "ToolTexts.h"

namespace vantick::cli {

namespace {

using nlohmann::ordered_json;

// Seconds to the millisecond, as a number.
double Seconds(std::chrono::nanoseconds span) {
  // The rounding is done on milliseconds and the division comes last: 1,234,567,890 ns is
  // 1234.56789 ms, which rounds to 1235 and gives 1.235.
  return std::round(std::chrono::duration<double, std::milli>(span).count()) / 1000;
}

// The text keeps three decimals even for whole seconds, so 2 s reads 2.000.
std::string SecondsText(std::chrono::nanoseconds span) {
  // The longest span that 64-bit nanoseconds can hold is about 9.2 billion seconds, 14 characters
  // with the decimals, so the buffer does not cut it.
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", Seconds(span));
  return text;
}

// FormatText gets its counts as signed numbers here; a count above 2^63 - 1 would come out
// negative.
long long Signed(std::uint64_t count) { return static_cast<long long>(count); }

std::string Line(const ordered_json& object) {
  // An indent of -1 keeps the object on one line. Text that is not valid UTF-8, such as a system's
  // error message in another encoding, gets replacement characters, where the default handler
  // would throw and lose the line.
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// An ordered object keeps the order of insertion, so these four members lead the line and whatever
// the caller adds follows them.
ordered_json Head(std::string_view type, WallClock::time_point time, std::string_view host, std::uint16_t port) {
  ordered_json object;
  object["type"] = std::string(type);
  object["time"] = IsoTimestampText(time);
  object["host"] = std::string(host);
  object["port"] = port;
  return object;
}

}  // namespace

std::string FailureText(const ProbeResult& result, std::int32_t connectTimeoutMs) {
  // This text is built from the limit in force; the result's own message is not used for this
  // outcome.
  if (result.outcome == ProbeOutcome::NoResponse) return NoResponseLine(connectTimeoutMs);
  // Blanks at the end are cut, down to an empty string when the message holds nothing else.
  std::string text = OneLineText(result.message);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string ChangeLineText(const StateChange& change, std::int32_t connectTimeoutMs) {
  const std::string time = IsoTimestampText(change.time);
  if (change.state == TargetState::Down) {
    return FormatText(texts::RSChangeDown, {time, FailureText(change.failure, connectTimeoutMs)});
  }
  // The first state seen has no outage before it, so a first "up" has neither a duration nor a
  // count of failed probes to show.
  if (change.first) return FormatText(texts::RSChangeUp, {time});
  return FormatText(texts::RSChangeBackUp,
                    {time, SecondsText(change.downFor), static_cast<long long>(change.failedProbes)});
}

std::string ChangeJsonLine(const StateChange& change, std::string_view host, std::uint16_t port) {
  ordered_json object = Head("change", change.time, host, port);
  object["state"] = change.state == TargetState::Up ? "up" : "down";
  object["first"] = change.first;
  if (change.state == TargetState::Down) {
    const ProbeResult& failure = change.failure;
    object["outcome"] = engine::OutcomeName(failure.outcome);
    if (failure.outcome == ProbeOutcome::Error) {
      // An error without a code keeps the member, as null, so that a reader finds "error_code" on
      // each "down" line whose outcome is an error.
      object["error_code"] = failure.errorCode ? ordered_json(*failure.errorCode) : ordered_json(nullptr);
    }
    // Other failures, such as a peer that had closed, are told by "outcome" alone and get no
    // "message".
    if (failure.outcome == ProbeOutcome::Error || failure.outcome == ProbeOutcome::Timeout) {
      object["message"] = JsonMessageText(failure.message);
    }
  } else if (!change.first) {
    object["down_s"] = Seconds(change.downFor);
    object["failed_probes"] = change.failedProbes;
  }
  return Line(object);
}

std::string AddressChangeLineText(const AddressChange& change) {
  return FormatText(texts::RSChangeAddress, {IsoTimestampText(change.time), change.previous, change.current});
}

std::string AddressChangeJsonLine(const AddressChange& change, std::string_view host, std::uint16_t port) {
  ordered_json object = Head("address_change", change.time, host, port);
  object["old_address"] = change.previous;
  object["new_address"] = change.current;
  return Line(object);
}

std::string OutageSummaryText(const OutageFigures& figures) {
  // With no reply to date, a dash fills the place, so the line keeps its four figures.
  const std::string lastReply = figures.lastReply ? IsoTimestampText(*figures.lastReply) : std::string("-");
  return FormatText(figures.ongoing ? texts::RSSummaryOutagesOngoing : texts::RSSummaryOutages,
                    {Signed(figures.outages), SecondsText(figures.longest), SecondsText(figures.total), lastReply});
}

std::vector<std::string> TargetWatch::Probe(const ProbeRecord& record, ProbeClock::time_point started) {
  std::vector<std::string> lines;
  if (settings_.resolveEveryProbe) {
    // The tracker is fed before `quiet` is looked at: a quiet run shows no line, but its summary
    // still counts the change.
    if (const auto change = addresses_.Add(record.result, record.started); change && !settings_.quiet) {
      // A JSON line names its host and port itself, so only the text line takes the prefix.
      lines.push_back(settings_.jsonLines ? AddressChangeJsonLine(*change, settings_.host, settings_.port)
                                          : settings_.linePrefix + AddressChangeLineText(*change));
    }
  }
  // Fed on each probe whatever the settings, because the summary's outage figures need it without
  // --changes too. It takes both clocks: the monotonic start, the same clock as the `end` given to
  // Figures, and the record's own start, the kind of time the lines print.
  const auto change = outages_.Add(record.result, started, record.started);
  if (change && settings_.changesOnly && !settings_.quiet) {
    lines.push_back(settings_.jsonLines ? ChangeJsonLine(*change, settings_.host, settings_.port)
                                        : settings_.linePrefix + ChangeLineText(*change, settings_.connectTimeoutMs));
  }
  return lines;
}

std::vector<std::string> TargetWatch::SummaryLines(const ProbeStatistics& statistics,
                                                   ProbeClock::time_point end) const {
  std::vector<std::string> lines;
  // A target that was down from its first probe on has had no reply to fail after, so it gets no
  // outage line.
  if (outages_.FailedAfterReply()) lines.push_back(OutageSummaryText(outages_.Figures(end)));
  if (settings_.resolveEveryProbe) {
    lines.push_back(FormatText(texts::RSSummaryAddressChanges, {Signed(addresses_.Changes())}));
  }
  if (settings_.histogram) {
    for (std::string& line : HistogramLines(HistogramRows(statistics.ConnectHistogram()))) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::string TargetWatch::SummaryJsonMembers(const ProbeStatistics& statistics, ProbeClock::time_point end) const {
  ordered_json object = ordered_json::object();
  if (outages_.FailedAfterReply()) {
    // `end` closes the sum for an outage still under way; `ongoing` tells the reader that it was
    // cut there.
    const OutageFigures figures = outages_.Figures(end);
    object["outages"] = figures.outages;
    object["longest_outage_s"] = Seconds(figures.longest);
    object["total_outage_s"] = Seconds(figures.total);
    object["last_reply"] = figures.lastReply ? ordered_json(IsoTimestampText(*figures.lastReply)) : ordered_json(nullptr);
    object["outage_ongoing"] = figures.ongoing;
  }
  if (settings_.resolveEveryProbe) object["address_changes"] = addresses_.Changes();
  if (settings_.histogram) {
    // Made as an array from the start, so that a histogram without rows is written as [] and not
    // as null.
    ordered_json buckets = ordered_json::array();
    for (const HistogramRow& row : HistogramRows(statistics.ConnectHistogram())) {
      buckets.push_back({{"from_ms", static_cast<double>(row.fromNs) / 1e6},
                         {"to_ms", static_cast<double>(row.toNs) / 1e6},
                         {"count", row.count}});
    }
    object["histogram"] = std::move(buckets);
  }
  // With nothing to add the result is an empty string and not "{}", which lets the caller tell the
  // two apart without parsing.
  return object.empty() ? std::string() : Line(object);
}

}  // namespace vantick::cli
