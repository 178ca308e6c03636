// The system's fixed English texts. Every text a user or a caller can read
// lives here once; raise points fetch them by name, never spell them again.
#pragma once

#include <string_view>

namespace vantick::texts {

// Run-time layer.
inline constexpr std::string_view RSInvalidInteger = "'%s' is not a valid integer value";
inline constexpr std::string_view RSOSError = "System Error.  Code: %d.\r\n%s";
inline constexpr std::string_view RSUnkOSError = "A call to an OS function failed";
inline constexpr std::string_view RSInvalidFormat = "Format '%s' invalid or incompatible with argument";
inline constexpr std::string_view RSAssertionFailed = "Assertion failed (%s, line %d)";
inline constexpr std::string_view RSThreadCreateError = "Thread creation error: %s";

// The probe tool's own lines and its report of a failure that escapes it.
inline constexpr std::string_view RSProbeBanner =
    "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";
inline constexpr std::string_view RSProbeBlankLine = " ";
inline constexpr std::string_view RSProbeUsage = "use \"vantick <ip> <port>\"";
inline constexpr std::string_view RSProbeReply = "Reply from %s:%u OK. Time=%03dms";
inline constexpr std::string_view RSProbeNoResponse = "Not response with timeout=%d";
inline constexpr std::string_view RSProbeBye = "BYE";
inline constexpr std::string_view RSProbeFailureReport = "Exception %s in module %s at %p.\r\n%s%s\r\n";
inline constexpr std::string_view RSProbeFullStop = ".";

// The options form: its lines beyond the plain form's, its help and its
// usage errors.
inline constexpr std::string_view RSProbeReplyMicro = "Reply from %s:%u OK. Time=%sms";
inline constexpr std::string_view RSProbeTimestamp = "[%s] %s";
inline constexpr std::string_view RSSummaryHeader = "--- %s:%u vantick statistics ---";
inline constexpr std::string_view RSSummaryCounts = "%d probes, %d replies, %d failed (%s%% failed), time %s s";
inline constexpr std::string_view RSSummaryFailures = "failed: %d no response, %d timed out, %d errors";
inline constexpr std::string_view RSSummaryConnect = "connect min/avg/max/mdev = %s/%s/%s/%s ms";
inline constexpr std::string_view RSSummaryPercentiles = "connect p50/p90/p99 = %s/%s/%s ms";
inline constexpr std::string_view RSOptionsVersion = "vantick 1.0";
inline constexpr std::string_view RSOptionsUsageError = "vantick: %s";
inline constexpr std::string_view RSOptionsTryHelp = "Try 'vantick --help'.";
inline constexpr std::string_view RSOptionsUnknown = "unknown option %s";
inline constexpr std::string_view RSOptionsValueMissing = "option %s needs a value";
inline constexpr std::string_view RSOptionsNoValue = "option %s takes no value";
inline constexpr std::string_view RSOptionsBadCount =
    "the count must be a whole number from 1 to 2147483647, not '%s'";
inline constexpr std::string_view RSOptionsBadInterval =
    "the interval must be a number of seconds such as 2 or 0.5, not '%s'";
inline constexpr std::string_view RSOptionsShortInterval = "the interval must be at least 0.1 seconds, not '%s'";
inline constexpr std::string_view RSOptionsBadTimeout =
    "the time-out must be a whole number of milliseconds from 1 to 2147483647, not '%s'";
inline constexpr std::string_view RSOptionsBothFamilies = "-4 and -6 exclude each other";
inline constexpr std::string_view RSOptionsIPv6HostWithIPv4 = "-4 cannot probe the IPv6 address %s";
inline constexpr std::string_view RSOptionsIPv4HostWithIPv6 = "-6 cannot probe the IPv4 address %s";
inline constexpr std::string_view RSOptionsHostMissing = "the host and the port are missing";
inline constexpr std::string_view RSOptionsPortMissing = "the port is missing after the host %s";
inline constexpr std::string_view RSHelpCount = "stop after N probes (N >= 1), then write the summary";
inline constexpr std::string_view RSHelpInterval =
    "seconds from one probe's start to the next, at least 0.1;\r\n"
    "without it, 1 s after a reply and at least 0.125 s\r\n"
    "between starts";
inline constexpr std::string_view RSHelpTimeout = "the connect limit in milliseconds (default 2000)";
inline constexpr std::string_view RSHelpIPv4 = "probe over IPv4";
inline constexpr std::string_view RSHelpIPv6 = "probe over IPv6 (an IPv6 address as host needs no -6)";
inline constexpr std::string_view RSHelpTimestamp =
    "start each probe line with the wall-clock time as\r\n"
    "[seconds.microseconds]";
inline constexpr std::string_view RSHelpMicro = "times with three decimals: Time=0.183ms";
inline constexpr std::string_view RSHelpQuiet = "no probe lines, only the summary";
inline constexpr std::string_view RSHelpJson =
    "one JSON object per line, for each probe and the\r\n"
    "summary, instead of text";
inline constexpr std::string_view RSHelpHelp = "show this help";
inline constexpr std::string_view RSHelpVersion = "show the version";
inline constexpr std::string_view RSHelpHead =
    "Usage: vantick [OPTION]... [--] <host> <port>\r\n"
    "       vantick <host> <port>\r\n"
    "       vantick --serve [[ADDRESS:]PORT] [--allow LIST] [--max-in-flight N] [-v]\r\n"
    "Probes a TCP port again and again, like ping, and tells how long opening a\r\n"
    "connection takes. Options come only before the host; -- ends them. When the\r\n"
    "first argument is none of the options, it is the host: the probes go on\r\n"
    "until a stop (Ctrl-C), with no summary, as they always did. --serve, as\r\n"
    "the first argument, answers Prometheus's probe requests over HTTP instead\r\n"
    "(GET /probe?target=HOST:PORT, /metrics); see vantick(1).\r\n"
    "\r\n"
    "Options:";
inline constexpr std::string_view RSHelpTail =
    "\r\n"
    "Output, one line per probe:\r\n"
    "  Reply from <host>:<port> OK. Time=<ms>ms   the port accepted\r\n"
    "  Not response with timeout=<ms>             the peer accepted but had closed\r\n"
    "  Connect timed out.                         no answer within the limit\r\n"
    "  Socket Error # <code>, then its text       a socket call failed\r\n"
    "With options, after the last probe (count reached, or a stop):\r\n"
    "  --- <host>:<port> vantick statistics ---\r\n"
    "  <n> probes, <n> replies, <n> failed (<n>% failed), time <seconds> s\r\n"
    "  failed: <n> no response, <n> timed out, <n> errors      (when some failed)\r\n"
    "  connect min/avg/max/mdev = <ms>/<ms>/<ms>/<ms> ms       (when some replied)\r\n"
    "  connect p50/p90/p99 = <ms>/<ms>/<ms> ms\r\n"
    "  BYE\r\n"
    "\r\n"
    "Exit codes with options: 0 at least one probe got a reply (and -h, -V);\r\n"
    "1 no probe got a reply; 2 a usage error, or a failure reported on standard\r\n"
    "error. Without options: 0 after BYE or the usage line, 1 after a failure\r\n"
    "report. In both forms: 3 when stopped while standard output took nothing.";

// Connection and socket handle.
inline constexpr std::string_view RSAlreadyConnected = "Already connected.";
inline constexpr std::string_view RSConnectTimeout = "Connect timed out.";
inline constexpr std::string_view RSSocketError = "Socket Error # %d\r\n%s";
inline constexpr std::string_view RSStackAlreadyCreated = "Stack already created.";
inline constexpr std::string_view RSStackClassUndefined = "Stack Class is undefined.";
inline constexpr std::string_view RSWS2LoadError = "Error on loading Winsock2 library (%s)";
inline constexpr std::string_view RSWS2CallError = "Error on call to Winsock2 library function %s";
// The system libraries that the Windows socket binding loads, as its failure
// texts name them.
inline constexpr std::string_view WinsockLibraryFile = "WS2_32.DLL";
inline constexpr std::string_view WinsockExtensionLibraryFile = "MSWSOCK.DLL";
inline constexpr std::string_view AddressInfoLibraryFile = "Wship6.dll";
inline constexpr std::string_view RSIPVersionUnsupported =
    "The requested IPVersion / Address family is not supported.";
inline constexpr std::string_view RSIPv6Unavailable = "IPv6 unavailable";
inline constexpr std::string_view RSInvalidIPv6Address = "%s is not a valid IPv6 address";
inline constexpr std::string_view RSInvalidIPv4Address = "%s is not a valid IPv4 address";
inline constexpr std::string_view RSInvalidPortRange = "Invalid Port Range (%d - %d)";
inline constexpr std::string_view RSCanNotBindRange = "Can not bind in port range (%d - %d)";
inline constexpr std::string_view RSCouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
inline constexpr std::string_view RSCannotSetIPVersionWhenConnected =
    "Cannot change IPVersion when connected";
inline constexpr std::string_view RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr std::string_view RSNotConnected = "Not Connected";
inline constexpr std::string_view RSClosedSocket = "Disconnected.";
inline constexpr std::string_view RSReadTimeout = "Read timed out.";
inline constexpr std::string_view RSSetSizeExceeded = "Set Size Exceeded.";
inline constexpr std::string_view RSPackageSizeTooBig = "Package Size Too Big.";
inline constexpr std::string_view RSNotAllBytesSent = "Not all bytes sent.";
inline constexpr std::string_view RSInvalidServiceName = "%s is not a valid service.";
inline constexpr std::string_view RSInterceptConflict =
    "The IOHandler already has a different Intercept assigned";
inline constexpr std::string_view RSOnlyOneAntiFreeze =
    "Only one TIdAntiFreeze can exist per application.";

// Status texts, in the order of TIdStatus.
inline constexpr std::string_view RSStatusResolving = "Resolving hostname %s.";
inline constexpr std::string_view RSStatusConnecting = "Connecting to %s.";
inline constexpr std::string_view RSStatusConnected = "Connected.";
inline constexpr std::string_view RSStatusDisconnecting = "Disconnecting.";
inline constexpr std::string_view RSStatusDisconnected = "Disconnected.";
inline constexpr std::string_view RSStatusText = "%s";

// Socket error texts, by Winsock code.
inline constexpr std::string_view RSStackEINTR = "Interrupted system call.";
inline constexpr std::string_view RSStackEBADF = "Bad file number.";
inline constexpr std::string_view RSStackEACCES = "Access denied.";
inline constexpr std::string_view RSStackEFAULT = "Buffer fault.";
inline constexpr std::string_view RSStackEINVAL = "Invalid argument.";
inline constexpr std::string_view RSStackEMFILE = "Too many open files.";
inline constexpr std::string_view RSStackEWOULDBLOCK = "Operation would block.";
inline constexpr std::string_view RSStackEINPROGRESS = "Operation now in progress.";
inline constexpr std::string_view RSStackEALREADY = "Operation already in progress.";
inline constexpr std::string_view RSStackENOTSOCK = "Socket operation on non-socket.";
inline constexpr std::string_view RSStackEDESTADDRREQ = "Destination address required.";
inline constexpr std::string_view RSStackEMSGSIZE = "Message too long.";
inline constexpr std::string_view RSStackEPROTOTYPE = "Protocol wrong type for socket.";
inline constexpr std::string_view RSStackENOPROTOOPT = "Bad protocol option.";
inline constexpr std::string_view RSStackEPROTONOSUPPORT = "Protocol not supported.";
inline constexpr std::string_view RSStackESOCKTNOSUPPORT = "Socket type not supported.";
inline constexpr std::string_view RSStackEOPNOTSUPP = "Operation not supported on socket.";
inline constexpr std::string_view RSStackEPFNOSUPPORT = "Protocol family not supported.";
inline constexpr std::string_view RSStackEAFNOSUPPORT =
    "Address family not supported by protocol family.";
inline constexpr std::string_view RSStackEADDRINUSE = "Address already in use.";
inline constexpr std::string_view RSStackEADDRNOTAVAIL = "Cannot assign requested address.";
inline constexpr std::string_view RSStackENETDOWN = "Network is down.";
inline constexpr std::string_view RSStackENETUNREACH = "Network is unreachable.";
inline constexpr std::string_view RSStackENETRESET = "Net dropped connection or reset.";
inline constexpr std::string_view RSStackECONNABORTED = "Software caused connection abort.";
inline constexpr std::string_view RSStackECONNRESET = "Connection reset by peer.";
inline constexpr std::string_view RSStackENOBUFS = "No buffer space available.";
inline constexpr std::string_view RSStackEISCONN = "Socket is already connected.";
inline constexpr std::string_view RSStackENOTCONN = "Socket is not connected.";
inline constexpr std::string_view RSStackESHUTDOWN = "Cannot send or receive after socket is closed.";
inline constexpr std::string_view RSStackETOOMANYREFS = "Too many references, cannot splice.";
inline constexpr std::string_view RSStackETIMEDOUT = "Connection timed out.";
inline constexpr std::string_view RSStackECONNREFUSED = "Connection refused.";
inline constexpr std::string_view RSStackELOOP = "Too many levels of symbolic links.";
inline constexpr std::string_view RSStackENAMETOOLONG = "File name too long.";
inline constexpr std::string_view RSStackEHOSTDOWN = "Host is down.";
inline constexpr std::string_view RSStackEHOSTUNREACH = "No route to host.";
inline constexpr std::string_view RSStackENOTEMPTY = "Directory not empty";
inline constexpr std::string_view RSStackHOST_NOT_FOUND = "Host not found.";

}  // namespace vantick::texts
