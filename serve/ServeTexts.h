// The prober service's fixed texts: what it writes at start-up, the reasons
// of refused requests, the usage errors of its options.
#pragma once

#include <string_view>

namespace vantick::serve::texts {

// Start-up and end. %s: the address and port the server listens on.
inline constexpr std::string_view Serving = "Serving Prometheus probes on http://%s/ (GET /probe?target=HOST:PORT, /metrics)";
inline constexpr std::string_view LoopbackOnly =
    "No --allow: only this machine can reach the server, and it probes any target.";
inline constexpr std::string_view AllowedTargets = "Targets allowed: %s";
// One request with -v: the client's address and port, the method and the
// request target as sent, the status, and the time to the answer.
inline constexpr std::string_view RequestLogLine = "%s \"%s %s\" %d %s";
// In the request log where lines are missing: how many were dropped because
// the output took nothing.
inline constexpr std::string_view RequestLogDropped = "%d request log lines dropped: the output took none";

// Usage errors of --serve, --allow, --max-in-flight and --buckets.
inline constexpr std::string_view BadListenAddress =
    "--serve: '%s' is not [ADDRESS:]PORT (an IPv4 address, or an IPv6 address in brackets, and a port from 0 to 65535)";
inline constexpr std::string_view NonLoopbackWithoutAllow =
    "--serve: %s is not a loopback address; a prober that anyone can reach connects wherever it is told, so "
    "binding it there needs --allow with the targets it may probe";
inline constexpr std::string_view BadAllowEntry =
    "--allow: '%s' is not an address, an address range (ADDRESS/BITS) or a host name";
inline constexpr std::string_view UnresolvedAllowName = "--allow: the host name '%s' does not resolve: %s";
inline constexpr std::string_view BadMaxInFlight = "--max-in-flight: '%s' is not a number from 1 to 4096";
inline constexpr std::string_view BadMaxConnections = "--max-connections: '%s' is not a number from 1 to 65536";
inline constexpr std::string_view BadBuckets =
    "--buckets: '%s' is not a list of ascending positive seconds (1 to 64 of them)";
inline constexpr std::string_view BadProbeInterval =
    "--probe-interval: '%s' is not a number of seconds from 0.1 to 86400";
inline constexpr std::string_view BadProbeTimeout =
    "--probe-timeout: '%s' is not a whole number of milliseconds from 1 to 60000";
inline constexpr std::string_view WatchOptionWithoutTargets = "%s: needs --targets FILE";
inline constexpr std::string_view EmptyAllowList = "--allow: '%s' names no target";
inline constexpr std::string_view BadSource = "--source: '%s' is not an IPv4 or IPv6 address";
inline constexpr std::string_view CannotListen = "Cannot listen on %s: %s";
inline constexpr std::string_view ServeUnavailable =
    "--serve: this build of vantick has no prober service (it needs Boost.Beast, which the Windows build lacks)";

// The continuous prober. Start-up: the number of targets, the file, the
// interval in seconds and the probe's limit in milliseconds.
inline constexpr std::string_view WatchingTargets = "Probing %d targets from %s every %s s, each within %d ms";
// A reload that took the file: the file and the number of targets now.
inline constexpr std::string_view TargetsReloaded = "Targets read again from %s: %d targets";
// A reload that did not: the file's fault, and the number of targets kept.
inline constexpr std::string_view TargetsReloadFailed = "%s; keeping the %d targets read before";

// Reasons of refused requests, one line each.
inline constexpr std::string_view MissingTarget = "missing target: use /probe?target=HOST:PORT";
inline constexpr std::string_view TargetWithoutPort = "target must be HOST:PORT or [IPV6]:PORT";
inline constexpr std::string_view BadHost =
    "target host must be 1 to 253 letters, digits, '-', '_' and '.', or an IPv6 address in brackets";
inline constexpr std::string_view BadIPv4Target = "target host that reads as a number must be an IPv4 address a.b.c.d";
inline constexpr std::string_view BadIPv6Target = "target IPv6 address must be written in brackets, without zone: [::1]:22";
inline constexpr std::string_view BadPort = "target port must be a number from 1 to 65535";
inline constexpr std::string_view BadFamily = "family must be 4 or 6";
inline constexpr std::string_view FamilyAgainstAddress = "family does not match the family of the target address";
inline constexpr std::string_view SourceAgainstTarget = "the %s source address %s cannot probe the %s address %s";
inline constexpr std::string_view SourceAgainstFamily = "the %s source address %s cannot probe over %s";
inline constexpr std::string_view BadTimeout = "timeout must be a whole number of milliseconds from 1 to 60000";
inline constexpr std::string_view BadTlsFlag = "tls must be 0 or 1";
inline constexpr std::string_view BadFirstByteFlag = "first_byte must be 0 or 1";
inline constexpr std::string_view SniWithoutTls = "sni needs tls=1";
inline constexpr std::string_view EmptySni = "sni must not be empty";
inline constexpr std::string_view EmptyExpect = "expect must not be empty";
inline constexpr std::string_view ExpectWithoutFirstByte = "expect reads the first line: it cannot go with first_byte=0";
inline constexpr std::string_view BadScrapeTimeout =
    "X-Prometheus-Scrape-Timeout-Seconds must be a positive number of seconds";
inline constexpr std::string_view BadPercentEscape = "query has a '%' that two hexadecimal digits do not follow";
inline constexpr std::string_view RepeatedParameter = "query repeats the parameter ";
inline constexpr std::string_view ForbiddenTarget = "target address %s is outside the allowed targets";
inline constexpr std::string_view Busy = "too many probes in flight (limit %d); try again";
inline constexpr std::string_view NotFound = "not found: the endpoints are /, /probe and /metrics";
inline constexpr std::string_view MethodNotAllowed = "only GET is served";
inline constexpr std::string_view MalformedRequest = "malformed HTTP request";
inline constexpr std::string_view HeaderTooLarge = "request line and headers exceed 8192 bytes";
inline constexpr std::string_view BodyNotAccepted = "requests with a body are not served";
inline constexpr std::string_view ShuttingDown = "the prober is stopping";

// Reasons of a refused targets file (--targets). %s: the path, %d: the line
// of the file, then the reason.
inline constexpr std::string_view TargetsFileLine = "--targets: %s, line %d: %s";
inline constexpr std::string_view TargetsFileUnusable = "--targets: %s: %s";
inline constexpr std::string_view TargetsTextLine = "line %d: %s";
inline constexpr std::string_view TargetsFileTooLarge = "file is larger than %d MiB";
inline constexpr std::string_view TargetsFileYaml = "YAML is not supported; write the file as JSON";
inline constexpr std::string_view TargetsFileCannotRead = "the file cannot be read";
// %s: the JSON library's own account of the fault.
inline constexpr std::string_view TargetsNotJson = "not valid JSON: %s";
inline constexpr std::string_view TargetsZeroByte = "the file holds a zero byte";
inline constexpr std::string_view TargetsByteOrderMark =
    "the file starts with a byte order mark, which Prometheus does not read; save it as UTF-8 without one";
inline constexpr std::string_view TargetsNotAList =
    "the file must be a JSON list of target groups: [{\"targets\": [\"HOST:PORT\", ...], \"labels\": {...}}, ...]";
inline constexpr std::string_view TargetGroupNotObject =
    "a target group must be an object {\"targets\": [...], \"labels\": {...}}";
inline constexpr std::string_view UnknownGroupKey =
    "unknown key '%s' in a target group (a group has \"targets\" and \"labels\")";
inline constexpr std::string_view RepeatedGroupKey = "key '%s' appears twice in one target group";
inline constexpr std::string_view GroupWithoutTargets = "target group without \"targets\"";
inline constexpr std::string_view GroupTargetsNotList = "\"targets\" must be a list of \"HOST:PORT\" strings";
inline constexpr std::string_view GroupTargetNotString = "a target must be a string \"HOST:PORT\"";
inline constexpr std::string_view GroupLabelsNotObject =
    "\"labels\" must be an object of label names and string values";
inline constexpr std::string_view LabelValueNotString = "label '%s' must have a string value";
inline constexpr std::string_view BadLabelName =
    "label name '%s' must be letters, digits and '_', and must not start with a digit";
inline constexpr std::string_view ReservedLabelName = "label name '%s' is reserved: vantick puts it on its own series";
inline constexpr std::string_view RepeatedLabel = "label '%s' appears twice in one target group";
// %s: the target as written, then ParseTarget's reason.
inline constexpr std::string_view BadListedTarget = "target '%s': %s";
inline constexpr std::string_view DuplicateTarget = "target '%s' is listed twice with the same labels";
// The group options that vantick reads from labels of its own.
inline constexpr std::string_view UnknownOptionLabel =
    "label '%s' is no vantick option: the options are __vantick_all_addresses, __vantick_tls, __vantick_sni, "
    "__vantick_first_byte and __vantick_expect";
// %s: the option's label.
inline constexpr std::string_view BadOptionFlag = "label '%s' must be \"true\" or \"false\"";
inline constexpr std::string_view AddressLabelWithAllAddresses =
    "label name 'address' is reserved in a group with __vantick_all_addresses: vantick puts each address there";
inline constexpr std::string_view SniOptionWithoutTls =
    "label '__vantick_sni' names the peer of a TLS handshake: it needs \"__vantick_tls\": \"true\" in its group";
inline constexpr std::string_view ExpectOptionWithoutFirstByte =
    "label '__vantick_expect' reads the first line: it cannot go with \"__vantick_first_byte\": \"false\"";
inline constexpr std::string_view PhaseLabelWithPhases =
    "label name 'phase' is reserved in a group with __vantick_tls, __vantick_first_byte or __vantick_expect: "
    "vantick puts each phase there";
inline constexpr std::string_view VersionLabelWithTls =
    "label name 'version' is reserved in a group with __vantick_tls: vantick puts the TLS version there";

}  // namespace vantick::serve::texts
