// The TLS handler's own texts; the reasons of failed handshakes are the TLS
// library's.
#pragma once

#include <string_view>

namespace tlstexts {

inline constexpr std::string_view RSTLSNotConnected = "Not Connected";
inline constexpr std::string_view RSTLSSetupFailed = "TLS set-up failed";
// The TLS library could not be loaded: the loader's reason.
inline constexpr std::string_view RSTLSLibraryMissing = "TLS is not available: %s";
inline constexpr std::string_view RSTLSCAFileUnreadable = "CA file %s not readable: %s";
inline constexpr std::string_view RSTLSTimedOut = "TLS handshake timed out.";
inline constexpr std::string_view RSTLSPeerClosed = "peer closed during the handshake";
inline constexpr std::string_view RSTLSHandshakeFailure = "handshake failure";
inline constexpr std::string_view RSTLSReadFailed = "TLS read failed";
inline constexpr std::string_view RSTLSUnavailable = "TLS is not in the Windows build yet";

}  // namespace tlstexts
