// What a request to /probe asks for, read from the query text of its URL,
// and the time limit of the probe. Everything a caller can get wrong is
// refused here with a one-line reason, before any name is looked up or any
// connection is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Probe.h"

namespace vantick::serve {


// The text of a refused request: one line, no line end.
struct Refusal {
  std::string reason;
};

template <class Value>
using Parsed = std::variant<Value, Refusal>;

struct ProbeTarget {
  // A host name, a dotted IPv4 address, or an IPv6 address (the text that
  // was inside the brackets).
  std::string host;
  // Written in brackets: the host is an IPv6 address.
  bool bracketed = false;
  std::uint16_t port = 0;

  bool operator==(const ProbeTarget&) const = default;
};

struct ProbeQuery {
  ProbeTarget target;
  // family=4|6; without it, IPv6 for an address in brackets and IPv4 for
  // everything else (the client's own default).
  TIdIPVersion family = Id_IPv4;
  // family= was given; without it the prober's source address may choose
  // the family of a name (FromSource).
  bool familyAsked = false;
  // timeout=MS, when given.
  std::optional<std::chrono::milliseconds> timeout;
  // The phases after the connect: tls=1, first_byte=1, expect=TEXT (which
  // implies first_byte).
  engine::PhaseSettings phases;
  // sni=NAME, with tls=1: sent and checked instead of the host.
  std::optional<std::string> sni;
};

// The bounds of timeout=MS.
inline constexpr std::chrono::milliseconds kMinimumProbeTimeout{1};
inline constexpr std::chrono::milliseconds kMaximumProbeTimeout{60000};

// A probe's limit as timeout=MS and --probe-timeout write it: at most nine
// decimal digits and nothing else, worth kMinimumProbeTimeout to
// kMaximumProbeTimeout.
std::optional<std::chrono::milliseconds> ReadProbeTimeout(std::string_view text);

// HOST:PORT or [IPV6]:PORT. The port is 1 to 5 decimal digits worth 1 to
// 65535. A host is 1 to 253 letters, digits, '-', '_' and '.'; one that a
// reader takes for a number (digits and dots, the resolver's older forms
// such as octal, "0x" hexadecimal or a single number, or the library's
// lenient parts such as "0x7f.0.0.1") must be an IPv4 address that the
// strict reader takes (TIdIPAddress::TryParseStrict), so that no other
// form can hide an address. Inside brackets stands an IPv6 address that
// the strict reader takes.
Parsed<ProbeTarget> ParseTarget(std::string_view text);

// The text that ParseTarget reads back to `target`.
std::string FormatTarget(const ProbeTarget& target);

// One component of a query: "%HH" is the byte HH and '+' a blank. Nothing
// for a '%' that two hexadecimal digits do not follow.
std::optional<std::string> DecodeQueryComponent(std::string_view text);

// The query text after '?': name=value pairs separated by '&'. Reads
// target (required), family, timeout, tls, sni, first_byte and expect, each
// at most once; other names are ignored, as Prometheus's relabelling may
// add its own. A combination that cannot be honoured (sni without tls=1,
// expect with first_byte=0) is refused, as is tls=1 in a build without TLS.
Parsed<ProbeQuery> ParseProbeQuery(std::string_view query);

// The probe's limit without timeout=MS: the tool's own connect limit.
inline constexpr std::chrono::milliseconds kDefaultProbeLimit{engine::kDefaultConnectTimeoutMs};
// What a scrape's own limit keeps back for answering, at most half of it.
inline constexpr std::chrono::milliseconds kScrapeTimeoutMargin{500};

// The limit of one probe: timeout=MS or kDefaultProbeLimit, capped by the
// scraper's own limit (the X-Prometheus-Scrape-Timeout-Seconds header, in
// seconds with decimals) less kScrapeTimeoutMargin, and at least 1 ms.
// A header that is not a positive number of seconds is refused.
Parsed<std::chrono::milliseconds> ProbeLimit(std::optional<std::chrono::milliseconds> asked,
                                             std::optional<std::string_view> scrapeTimeoutHeader);

}  // namespace vantick::serve
