// The settings of `vantick --serve`, and the readers of the option values
// that make them. The readers refuse a bad value with the usage error's
// one-line text, so that any option parser can report it as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DurationHistogram.h"
#include "ProbeQuery.h"

namespace vantick::serve {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultListenPort = 9115;
inline constexpr int kDefaultMaxInFlight = 64;
inline constexpr int kMaximumMaxInFlight = 4096;
// Connections served at once; more wait in the system's queue of the
// listening socket until one closes (an idle kept-alive one is closed for
// them). Each costs a descriptor and at most a request head's buffer, so
// the default bounds the memory of a burst.
inline constexpr int kDefaultMaxConnections = 512;
inline constexpr int kMaximumMaxConnections = 65536;

struct ListenAddress {
  // A numeric address: dotted IPv4, or IPv6 without brackets.
  std::string address{kDefaultListenAddress};
  // 0 lets the system choose; the start-up line says which it chose.
  std::uint16_t port = kDefaultListenPort;

  bool IsIPv6() const { return address.find(':') != std::string::npos; }
  // 127.0.0.0/8, ::1, and ::ffff:127.0.0.0/104.
  bool IsLoopback() const;
  // ADDRESS:PORT, with brackets around an IPv6 address.
  std::string Describe() const;
};

enum class RequestLog { Off, EachRequest };

// The continuous prober's pace: every target once per interval, a probe a
// tenth of a second at most often, a day at least often.
inline constexpr std::chrono::seconds kDefaultProbeInterval{1};
inline constexpr std::chrono::milliseconds kShortestProbeInterval{100};
inline constexpr std::chrono::seconds kLongestProbeInterval{86400};

inline constexpr std::chrono::seconds kAddressesLookupInterval{60};

// What --targets asks for; no file, no continuous prober.
struct WatchSettings {
  std::string targetsFile;
  std::chrono::nanoseconds probeInterval = kDefaultProbeInterval;
  // Empty: DefaultProbeTimeout(probeInterval).
  std::optional<std::chrono::milliseconds> probeTimeout;
  // Empty: DurationBuckets::Default().
  std::shared_ptr<const DurationBuckets> buckets;
  // How often the names of the file's every-address groups are looked up
  // again between readings of the file, so that an address that a name
  // gains or loses gains or loses its series.
  std::chrono::milliseconds addressesLookupInterval = kAddressesLookupInterval;

  bool Enabled() const { return !targetsFile.empty(); }
};

// The smaller of the tool's connect limit and the interval, so that a probe
// ends before its target's next is due.
std::chrono::milliseconds DefaultProbeTimeout(std::chrono::nanoseconds probeInterval);

struct ServeSettings {
  ListenAddress listen;
  // The entries of every --allow, each list already split at its commas.
  // Empty: no --allow, so only a loopback address may be bound.
  std::vector<std::string> allow;
  int maxInFlight = kDefaultMaxInFlight;
  int maxConnections = kDefaultMaxConnections;
  RequestLog requestLog = RequestLog::Off;
  WatchSettings watch;
  // --source: the address every probe binds before its connect, as typed
  // (a strict IPv4 or IPv6 address); empty for the system's choice.
  std::string source;
  // --ca FILE: certificates every TLS probe trusts beside the system's
  // store; empty for none.
  std::string caFile;
  // --tls-insecure: TLS probes do not check the chain and the name (the
  // certificate is still read).
  bool tlsInsecure = false;
};

// The value of --serve: PORT, ADDRESS, ADDRESS:PORT, [IPV6] or
// [IPV6]:PORT, with the defaults for what is left out (an empty value gives
// both).
Parsed<ListenAddress> ParseListenAddress(std::string_view text);

// The value of --max-in-flight: 1 to kMaximumMaxInFlight.
Parsed<int> ParseMaxInFlight(std::string_view text);

// The value of --max-connections: 1 to kMaximumMaxConnections.
Parsed<int> ParseMaxConnections(std::string_view text);

// The value of --probe-interval: seconds, from kShortestProbeInterval to
// kLongestProbeInterval.
Parsed<std::chrono::nanoseconds> ParseProbeInterval(std::string_view text);

// The value of --probe-timeout: ReadProbeTimeout, as /probe's timeout=MS.
Parsed<std::chrono::milliseconds> ParseProbeTimeout(std::string_view text);

// The value of --source: an IPv4 or IPv6 address as the strict reader takes
// it (no brackets, no zone).
Parsed<std::string> ParseSourceAddress(std::string_view text);

// The value of --allow, split at its commas; empty entries are dropped.
std::vector<std::string> SplitAllowList(std::string_view text);

// The settings as a whole: a non-loopback address without --allow is
// refused, because a prober that anyone can reach and that connects
// wherever it is told scans the networks behind it.
std::optional<Refusal> CheckServeSettings(const ServeSettings& settings);

}  // namespace vantick::serve
