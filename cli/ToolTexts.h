// The tool's own fixed texts: the plain form's lines and its report of a
// failure that escapes it, and the options form's lines, help and usage
// errors. The library's messages stay in the library (IdResourceStrings.h).
#pragma once

#include <string_view>

namespace vantick::texts {

// The probe tool's own lines and its report of a failure that escapes it.
inline constexpr std::string_view RSProbeBanner =
    "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";
// One blank and not an empty string, so the line that is written still holds a character.
inline constexpr std::string_view RSProbeBlankLine = " ";
inline constexpr std::string_view RSProbeUsage = "use \"vantick <ip> <port>\"";
// The 3 is a least width, not a limit: a time of 1250 ms keeps its four digits.
inline constexpr std::string_view RSProbeReply = "Reply from %s:%u OK. Time=%03dms";
// The number is the limit that was set, not a time that was measured.
inline constexpr std::string_view RSProbeNoResponse = "Not response with timeout=%d";
// In a run of several targets this follows the totals as the last text line; the JSON output
// leaves it out.
inline constexpr std::string_view RSProbeBye = "BYE";
// The last two texts meet without a separator, so the second must bring its own. The line ends are
// part of the text, the final one included.
inline constexpr std::string_view RSProbeFailureReport = "Exception %s in module %s at %p.\r\n%s%s\r\n";
inline constexpr std::string_view RSProbeFullStop = ".";

// The options form: its lines beyond the plain form's, its help and its
// usage errors.
inline constexpr std::string_view RSProbeReplyMicro = "Reply from %s:%u OK. Time=%sms";
// The second place takes a finished probe line. The texts below that start with %s work the other
// way round and add to the end of the line they are given.
inline constexpr std::string_view RSProbeTimestamp = "[%s] %s";
// A reply or time-out whose SYN the kernel had to send again.
inline constexpr std::string_view RSProbeSynSent = "%s (SYN sent %d times)";
inline constexpr std::string_view RSProbeTlsTime = "%s TLS=%sms";
inline constexpr std::string_view RSProbeFirstByteTime = "%s FirstByte=%sms";
// The last place stands right against the closing bracket: it takes RSProbeTlsNotVerified, which
// brings its own comma and blank, or nothing.
inline constexpr std::string_view RSProbeTlsSession = "%s (%s, certificate expires %s, %d days left%s)";
inline constexpr std::string_view RSProbeTlsNotVerified = ", not verified: %s";
// The first place names the phase, so one text serves both the TLS and the first-byte times. The
// unit is written once for all four figures.
inline constexpr std::string_view RSSummaryPhase = "%s min/avg/max/mdev = %s/%s/%s/%s ms";
inline constexpr std::string_view RSSummaryPhasePercentiles = "%s p50/p90/p99 = %s/%s/%s ms";
inline constexpr std::string_view RSSummaryTlsSession =
    "tls: %s %s, certificate %s (issuer %s) expires %s, %d days left";
// The text report of several targets skips the first summary line because it takes it for this
// header. A line put before it would be dropped and the header shown instead.
inline constexpr std::string_view RSSummaryHeader = "--- %s:%u vantick statistics ---";
// The percentage comes in as text and %% prints the sign: 2 failures in 8 probes make 25 and then
// one percent sign.
inline constexpr std::string_view RSSummaryCounts = "%d probes, %d replies, %d failed (%s%% failed), time %s s";
inline constexpr std::string_view RSSummaryFailures = "failed: %d no response, %d timed out, %d errors";
// Written only when some probe replied, since without a reply there are no connect times to take a
// minimum or mean of.
inline constexpr std::string_view RSSummaryConnect = "connect min/avg/max/mdev = %s/%s/%s/%s ms";
inline constexpr std::string_view RSSummaryPercentiles = "connect p50/p90/p99 = %s/%s/%s ms";
// OutageSummaryText fills this text and the next one from a single argument list, so both need the
// same places in the same order.
inline constexpr std::string_view RSSummaryOutages =
    "outages: %d, longest %s s, total %s s, last reply at %s";
inline constexpr std::string_view RSSummaryOutagesOngoing =
    "outages: %d (the last still under way), longest %s s, total %s s, last reply at %s";
// With -r this line is written even when the count is 0, which tells a steady address from one
// that was not watched.
inline constexpr std::string_view RSSummaryAddressChanges = "address changes: %d";
// The unit is probes, not packets: a probe whose SYN went out three times counts once.
inline constexpr std::string_view RSSummarySynRetransmitted = "SYN retransmitted: %d probes";
inline constexpr std::string_view RSSummaryHistogram = "connect histogram:";
// The places are all plain texts, so lining up the columns is left to the code that fills them;
// the two leading blanks set the rows off from their heading.
inline constexpr std::string_view RSHistogramRow = "  %s - %s ms  %s %s";
inline constexpr std::string_view RSChangeUp = "[%s] up";
// The failure must already be on one line, which FailureText sees to; otherwise one change would
// spread over two lines.
inline constexpr std::string_view RSChangeDown = "[%s] down: %s";
// The duration is a text with three decimals and the count a number: "up after 12.500 s down, 5
// probes failed".
inline constexpr std::string_view RSChangeBackUp = "[%s] up after %s s down, %d probes failed";
// The old address comes first. Both places are texts, so swapped arguments would go unnoticed and
// turn the message round.
inline constexpr std::string_view RSChangeAddress = "[%s] address changed from %s to %s";
// The plain form's banner holds the version in a literal of its own, so a new version has to be
// entered in both.
inline constexpr std::string_view RSOptionsVersion = "vantick 1.0";
// The usage errors below go into this place, after the colon, which is why they do not start with
// a capital or end with a full stop.
inline constexpr std::string_view RSOptionsUsageError = "vantick: %s";
inline constexpr std::string_view RSOptionsTryHelp = "Try 'vantick --help'.";
inline constexpr std::string_view RSOptionsUnknown = "unknown option %s";
inline constexpr std::string_view RSOptionsValueMissing = "option %s needs a value";
inline constexpr std::string_view RSOptionsNoValue = "option %s takes no value";
// The upper bound is the largest signed 32-bit number. A count of 0 is refused and does not stand
// for a run without end.
inline constexpr std::string_view RSOptionsBadCount =
    "the count must be a whole number from 1 to 2147483647, not '%s'";
// One option has three errors: this one for text that is no number, the next for values below 0.1,
// and the third for 1000000000 and above. So 0.05 gets the second, while 0.1 itself is accepted.
inline constexpr std::string_view RSOptionsBadInterval =
    "the interval must be a number of seconds such as 2 or 0.5, not '%s'";
inline constexpr std::string_view RSOptionsShortInterval = "the interval must be at least 0.1 seconds, not '%s'";
inline constexpr std::string_view RSOptionsLongInterval =
    "the interval must be less than 1000000000 seconds, not '%s'";
// The bounds match the signed 32-bit field that carries the limit through the run.
inline constexpr std::string_view RSOptionsBadTimeout =
    "the time-out must be a whole number of milliseconds from 1 to 2147483647, not '%s'";
inline constexpr std::string_view RSOptionsBothFamiliesAddress =
    "-4 with -6 probes a name over both families; %s is an address of one";
// The family comes before the address, as in the other source errors; both are texts, so only
// their order keeps them apart.
inline constexpr std::string_view RSOptionsBothFamiliesSource =
    "-4 with -6 probes a name over both families; the %s source address %s has one";
inline constexpr std::string_view RSOptionsBadSource = "the source must be an IPv4 or IPv6 address, not '%s'";
inline constexpr std::string_view RSOptionsSourceWithFamily = "%s cannot probe from the %s source address %s";
// Two pairs of family and address: the source's first, then the host's.
inline constexpr std::string_view RSOptionsSourceWithHost =
    "the %s source address %s cannot probe the %s address %s";
inline constexpr std::string_view RSOptionsNoSuchInterface = "there is no network interface '%s'";
inline constexpr std::string_view RSOptionsInterfaceUnsupported = "-I is not supported on this system";
inline constexpr std::string_view RSOptionsIPv6HostWithIPv4 = "-4 cannot probe the IPv6 address %s";
inline constexpr std::string_view RSOptionsIPv4HostWithIPv6 = "-6 cannot probe the IPv4 address %s";
inline constexpr std::string_view RSOptionsHostMissing = "the host and the port are missing";
inline constexpr std::string_view RSOptionsPortMissing = "the port is missing after the host %s";
// For a port given as a value of its own, which is quoted as typed. The next text is for a port
// inside a target and names the whole target, so that the user can find it among several.
inline constexpr std::string_view RSOptionsBadPort = "the port must be a whole number from 1 to 65535, not '%s'";
inline constexpr std::string_view RSOptionsBadTargetPort =
    "the port of the target %s must be a whole number from 1 to 65535";
// This covers each way to end up with more than one target, -A and -4 with -6 included. The driver
// for several targets relies on it: it sets its watches up without a lookup per probe.
inline constexpr std::string_view RSOptionsResolveOneTarget =
    "-r looks a name up before every probe of one target; with several targets, -A, or -4 with -6, each name is "
    "looked up once";
// Here the value was given but is empty; RSOptionsValueMissing is for an option with no value
// after it.
inline constexpr std::string_view RSOptionsEmptyValue = "option %s needs a value that is not empty";
inline constexpr std::string_view RSOptionsTlsDetailWithoutTls = "--sni, --ca and --tls-insecure need --tls";
inline constexpr std::string_view RSOptionsTargetHostMissing = "the target %s has no host";
inline constexpr std::string_view RSOptionsTargetPortMissing = "the target %s has no port (HOST:PORT, or -p PORT)";
// A run of several targets: each line starts with its target as typed.
inline constexpr std::string_view RSTargetLine = "%s %s";
// The second number counts targets with at least one reply, and the exit code follows from it: 0
// only when it equals the first. The line stands for the whole run, so it starts with no target.
inline constexpr std::string_view RSTargetsTotals =
    "--- %d targets, %d with a reply: %d probes, %d replies, %d failed (%s%% failed) ---";
// Both families of a name: the rounds (the n-th probe of each family) as a
// Happy Eyeballs client would have met them.
inline constexpr std::string_view RSHappyEyeballsLine =
    "%s Happy Eyeballs: %d rounds, IPv6 used %d, IPv4 used %d, neither %d; added wait %s ms in all, %s ms on average";
// This goes to the error output, so that a program reading JSON lines from standard output does
// not meet it.
inline constexpr std::string_view RSTargetsDescriptorWait =
    "vantick: at most %d probes in flight, as many as the descriptor limit allows; the others wait their turn";
// In the option descriptions from here on, a second line follows \r\n with no indent of its own,
// so indenting it is up to the code that lays out the help.
inline constexpr std::string_view RSHelpPort = "the port of each target written without one";
inline constexpr std::string_view RSHelpCount = "stop after N probes (N >= 1), then write the summary";
inline constexpr std::string_view RSHelpInterval =
    "seconds from one probe's start to the next, at least 0.1\r\n"
    "and less than 1000000000; without it, 1 s after a reply\r\n"
    "and at least 0.125 s between starts";
// The default is repeated here as plain text, so it has to be changed together with
// engine::kDefaultConnectTimeoutMs.
inline constexpr std::string_view RSHelpTimeout = "the connect limit in milliseconds (default 2000)";
inline constexpr std::string_view RSHelpIPv4 = "probe over IPv4";
inline constexpr std::string_view RSHelpIPv6 =
    "probe over IPv6 (an IPv6 address as host needs no -6);\r\n"
    "-4 -6: a name over both families, each its own target";
inline constexpr std::string_view RSHelpAllAddresses =
    "probe every address of the name, each its own target\r\n"
    "HOST[ADDRESS]:PORT (only those of -4 or -6 alone)";
inline constexpr std::string_view RSHelpSource =
    "connect from this local address; its family is the\r\n"
    "targets' (a name is looked up in it)";
inline constexpr std::string_view RSHelpInterface = "connect through this network interface only (Linux)";
// This is a plain count of seconds, unlike the lines for changes and the last reply, whose times
// are in ISO 8601.
inline constexpr std::string_view RSHelpTimestamp =
    "start each probe line with the wall-clock time as\r\n"
    "[seconds.microseconds]";
inline constexpr std::string_view RSHelpMicro = "times with three decimals: Time=0.183ms";
// Quiet also wins over --changes and -r: their lines are left out as well, though the summary
// still counts what they would have shown.
inline constexpr std::string_view RSHelpQuiet = "no probe lines, only the summary";
inline constexpr std::string_view RSHelpJson =
    "one JSON object per line, for each probe and the\r\n"
    "summary, instead of text";
inline constexpr std::string_view RSHelpChanges =
    "print only the changes of state (up, down) with the\r\n"
    "wall-clock time, not every probe";
inline constexpr std::string_view RSHelpResolve =
    "look the name up before every probe and report a\r\n"
    "changed address (without it: once, at the first\r\n"
    "probe that resolves it)";
inline constexpr std::string_view RSHelpHistogram = "the summary adds a histogram of the reply times";
inline constexpr std::string_view RSHelpTls =
    "after the connect, a TLS handshake, timed apart:\r\n"
    "TLS=3.405ms; the first reply names the TLS version and\r\n"
    "the certificate's expiry";
inline constexpr std::string_view RSHelpSni = "send and check NAME instead of the host (with --tls)";
// The file adds to the system's certificates and does not replace them.
inline constexpr std::string_view RSHelpCa = "trust the certificates in FILE (PEM) beside the system's";
inline constexpr std::string_view RSHelpTlsInsecure =
    "do not check the certificate chain and name (it is still\r\n"
    "read and shown)";
inline constexpr std::string_view RSHelpFirstByte =
    "wait, within the limit, for the peer's first bytes:\r\n"
    "FirstByte=1.2ms";
inline constexpr std::string_view RSHelpExpect =
    "the peer's first line must contain TEXT (implies\r\n"
    "--first-byte)";
inline constexpr std::string_view RSHelpHelp = "show this help";
inline constexpr std::string_view RSHelpVersion = "show the version";
// The last line has no line end of its own, so the option list must start a new line after it. The
// option descriptions are separate texts and are not repeated here.
inline constexpr std::string_view RSHelpHead =
    "Usage: vantick [OPTION]... [--] <host> <port>\r\n"
    "       vantick [OPTION]... [--] TARGET...  (HOST:PORT, [IPV6]:PORT, HOST -p)\r\n"
    "       vantick <host> <port>\r\n"
    "       vantick --serve [[ADDRESS:]PORT] [--allow LIST] [--max-in-flight N]\r\n"
    "                       [--max-connections N] [--source ADDRESS]\r\n"
    "                       [--ca FILE] [--tls-insecure] [-v]\r\n"
    "Probes a TCP port again and again, like ping, and tells how long opening a\r\n"
    "connection takes. Options come only before the host; -- ends them. When the\r\n"
    "first argument does not start with -, it is the host: the probes go on\r\n"
    "until a stop (Ctrl-C), with no summary, as they always did. --serve, as\r\n"
    "the first argument, answers Prometheus's probe requests over HTTP instead\r\n"
    "(GET /probe?target=HOST:PORT, /metrics); see vantick(1).\r\n"
    "\r\n"
    "Options:";
// The text opens with a line end, which makes an empty line once the option list has ended its
// own. The samples repeat the formats above by hand, so a changed format needs its sample changed
// too. By the outage rule, a first failure started at 10 s and a next reply started at 14 s make 4
// s. The exit codes differ by form: with three targets of which two reply, the run gives 1,
// although some probes got a reply.
inline constexpr std::string_view RSHelpTail =
    "\r\n"
    "Output, one line per probe:\r\n"
    "  Reply from <host>:<port> OK. Time=<ms>ms   the port accepted\r\n"
    "  Not response with timeout=<ms>             the peer accepted but had closed\r\n"
    "  Connect timed out.                         no answer within the limit\r\n"
    "  Socket Error # <code>, then its text       a socket call failed\r\n"
    "  TLS handshake failed: <reason>             (--tls) the handshake or its check\r\n"
    "  Unexpected reply: \"<first line>\"         (--expect) TEXT not in the first line\r\n"
    "With options, after the last probe (count reached, or a stop):\r\n"
    "  --- <host>:<port> vantick statistics ---\r\n"
    "  <n> probes, <n> replies, <n> failed (<n>% failed), time <seconds> s\r\n"
    "  failed: <n> no response, <n> timed out, <n> errors      (when some failed)\r\n"
    "  connect min/avg/max/mdev = <ms>/<ms>/<ms>/<ms> ms       (when some replied)\r\n"
    "  connect p50/p90/p99 = <ms>/<ms>/<ms> ms\r\n"
    "  SYN retransmitted: <n> probes           (when the kernel sent a SYN again)\r\n"
    "  outages: <n>, longest <s> s, total <s> s, last reply at <time>\r\n"
    "          (when a probe failed after a reply)\r\n"
    "  address changes: <n>                                    (with -r)\r\n"
    "  tls ... and first byte ... min/avg/max/mdev, p50/p90/p99 (with the phases)\r\n"
    "  tls: <version> <cipher>, certificate ... expires <time>, <n> days left\r\n"
    "  connect histogram: and a row per bucket                 (with --histogram)\r\n"
    "  BYE\r\n"
    "A reply or time-out line whose SYN was sent again ends with\r\n"
    "\"(SYN sent <n> times)\"; --json gives syn_retransmits and kernel_rtt_ms.\r\n"
    "An outage runs from the start of the first failed probe after a reply to\r\n"
    "the start of the next reply (or the end of the run).\r\n"
    "With several targets every line starts with its target, a failure's two\r\n"
    "lines are one; at the end each target's summary lines, in the order given,\r\n"
    "then the totals:\r\n"
    "  --- <n> targets, <n> with a reply: <n> probes, <n> replies, <n> failed\r\n"
    "  (<n>% failed) ---      (one line)\r\n"
    "The phases (--tls, --first-byte, --expect) run for every target, each\r\n"
    "with its own phase times and summary lines.\r\n"
    "With -4 -6 or -A a name's targets are HOST[ADDRESS]:PORT; with both\r\n"
    "families a line before the totals tells what a Happy Eyeballs client\r\n"
    "(IPv6 first, IPv4 after 250 ms) would have used and waited:\r\n"
    "  HOST:PORT Happy Eyeballs: <n> rounds, IPv6 used <n>, IPv4 used <n>,\r\n"
    "  neither <n>; added wait <ms> ms in all, <ms> ms on average  (one line)\r\n"
    "\r\n"
    "Exit codes with options: 0 at least one probe got a reply (and -h, -V);\r\n"
    "1 no probe got a reply; 2 a usage error, or a failure reported on standard\r\n"
    "error. With several targets: 0 when every target got a reply, else 1.\r\n"
    "Without options: 0 after BYE or the usage line, 1 after a failure\r\n"
    "report. In both forms: 3 when stopped while standard output took nothing.";

}  // namespace vantick::texts
