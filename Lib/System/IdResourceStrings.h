// The system's fixed English texts. Every text a user or a caller can read
// lives here once; raise points fetch them by name, never spell them again.
#pragma once

#include <string_view>

namespace vantick::texts {

// Run-time layer.
inline constexpr std::string_view RSInvalidInteger = "'%s' is not a valid integer value";
// Takes the code first and the message second; arguments must keep that order. The line break
// belongs to the text, so the message starts on its own line.
inline constexpr std::string_view RSOSError = "System Error.  Code: %d.\r\n%s";
inline constexpr std::string_view RSUnkOSError = "A call to an OS function failed";
inline constexpr std::string_view RSInvalidFormat = "Format '%s' invalid or incompatible with argument";
// The string comes before the number here, the reverse of RSOSError.
inline constexpr std::string_view RSAssertionFailed = "Assertion failed (%s, line %d)";
inline constexpr std::string_view RSThreadCreateError = "Thread creation error: %s";

// Connection and socket handle.
inline constexpr std::string_view RSAlreadyConnected = "Already connected.";
inline constexpr std::string_view RSConnectTimeout = "Connect timed out.";
// The "#" is literal text and only %d and %s are filled: the number, then its description on a
// second line.
inline constexpr std::string_view RSSocketError = "Socket Error # %d\r\n%s";
inline constexpr std::string_view RSStackAlreadyCreated = "Stack already created.";
inline constexpr std::string_view RSStackClassUndefined = "Stack Class is undefined.";
// The placeholder is for a library's file name; the constants for those names stand below.
inline constexpr std::string_view RSWS2LoadError = "Error on loading Winsock2 library (%s)";
inline constexpr std::string_view RSWS2CallError = "Error on call to Winsock2 library function %s";
// The system libraries that the Windows socket binding loads, as its failure
// texts name them.
inline constexpr std::string_view WinsockLibraryFile = "WS2_32.DLL";
inline constexpr std::string_view WinsockExtensionLibraryFile = "MSWSOCK.DLL";
inline constexpr std::string_view AddressInfoLibraryFile = "Wship6.dll";
// Has no placeholder, so it is raised as it stands. TIdIPAddress uses it both for an unknown
// version and for a byte buffer shorter than the version needs.
inline constexpr std::string_view RSIPVersionUnsupported =
    "The requested IPVersion / Address family is not supported.";
inline constexpr std::string_view RSIPv6Unavailable = "IPv6 unavailable";
// TIdIPAddress::Parse fills this and the IPv4 text with the caller's text exactly as given, blanks
// included, whereas TextToInt trims what it puts into RSInvalidInteger.
inline constexpr std::string_view RSInvalidIPv6Address = "%s is not a valid IPv6 address";
inline constexpr std::string_view RSInvalidIPv4Address = "%s is not a valid IPv4 address";
// Both range texts take two integers, in the order in which they are to be read.
inline constexpr std::string_view RSInvalidPortRange = "Invalid Port Range (%d - %d)";
inline constexpr std::string_view RSCanNotBindRange = "Can not bind in port range (%d - %d)";
inline constexpr std::string_view RSCouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
inline constexpr std::string_view RSCannotSetIPVersionWhenConnected =
    "Cannot change IPVersion when connected";
inline constexpr std::string_view RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr std::string_view RSNotConnected = "Not Connected";
// Same wording as RSStatusDisconnected but a separate constant, so a change to one does not reach
// the other.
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
// This text and the one for resolving take one string; the connected and disconnected texts take
// none.
inline constexpr std::string_view RSStatusConnecting = "Connecting to %s.";
inline constexpr std::string_view RSStatusConnected = "Connected.";
inline constexpr std::string_view RSStatusDisconnecting = "Disconnecting.";
inline constexpr std::string_view RSStatusDisconnected = "Disconnected.";
// Passing a free text as the argument of "%s", not as the format itself, keeps a percent sign in
// it from being read as a placeholder.
inline constexpr std::string_view RSStatusText = "%s";

}  // namespace vantick::texts
