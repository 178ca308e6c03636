// The JSON lines of the options form (--json): one object per probe and one
// for the summary, each on a line of its own, for jq and log shippers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HappyEyeballs.h"
#include "ProbeResult.h"
#include "ProbeStatistics.h"

namespace vantick::cli {

// {"type":"probe","seq":..,"time":"<ISO 8601 UTC>","host":..,"port":..,
//  "address":..,"family":4|6,"outcome":"reply"|"no_response"|"timeout"|"error",
//  "connect_ms":.. (a reply), "lookup_ms":.. (a name was looked up),
//  "error_code":..|null and "message":.. (an error; a time-out has the
//  message), "syn_retransmits":.. (where the system tells),
//  "kernel_rtt_ms":.. (the kernel's handshake time, when the SYN went out
//  once)}. "address" is there when the probe got as far as an address.
// Texts that are not UTF-8 keep their valid parts; each byte that is not
// becomes U+FFFD, so the line is always valid JSON.
std::string ProbeJsonLine(const ProbeRecord& record, std::string_view host, std::uint16_t port);

// {"type":"summary",("target":.. in a run of several targets,)"host":..,
//  "port":..,"probes":..,"replies":..,
//  "no_response":..,"timeouts":..,"errors":..,"failed":..,
//  "failed_percent":..,"time_s":..,"connect_ms":{"min","avg","max","mdev",
//  "p50","p90","p99"} (when there was a reply),"syn_retransmitted":.. (the
//  probes whose SYN was sent again, when there were any)}, then the members of
// `moreMembers`, a JSON object's text (the outage figures, say; "" for none).
std::string SummaryJsonLine(const ProbeStatistics& statistics, std::string_view host, std::uint16_t port,
                            std::chrono::nanoseconds elapsed, std::string_view moreMembers = {},
                            std::optional<std::string_view> target = std::nullopt);

// A failure's message as the JSON lines give it: a socket error's two lines
// joined by "\n".
std::string JsonMessageText(std::string_view message);

// The end of a run of several targets: {"type":"totals","targets":..,
// "targets_replied":..,"probes":..,"replies":..,"failed":..,
// "failed_percent":..}.
// Both families of a name, after its targets' summaries:
// {"type":"happy_eyeballs","target":..,"rounds":..,"ipv6_used":..,
// "ipv4_used":..,"neither":..,"added_wait_ms":..,"added_wait_avg_ms":..}.
std::string HappyEyeballsJsonLine(std::string_view target, const HappyEyeballsTally& tally);

std::string TotalsJsonLine(std::uint64_t targets, std::uint64_t targetsReplied, const ProbeStatistics& totals);

}  // namespace vantick::cli
