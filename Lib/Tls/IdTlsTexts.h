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
// Schannel's failures, where OpenSSL has no words of its own for them, and
// the verification's reasons in OpenSSL's words, so that both systems tell
// the same event alike.
inline constexpr std::string_view RSTLSSetupFailedCode = "TLS set-up failed (%s)";
inline constexpr std::string_view RSTLSHandshakeFailureCode = "handshake failure (%s)";
inline constexpr std::string_view RSTLSNoSharedAlgorithm = "no shared cipher";
inline constexpr std::string_view RSTLSUnsupportedProtocol = "unsupported protocol";
inline constexpr std::string_view RSTLSReadFailedCode = "TLS read failed (%s)";
// OpenSSL's words for a peer whose bytes are no TLS record.
inline constexpr std::string_view RSTLSNotTls = "wrong version number";
inline constexpr std::string_view RSTLSNoCertificate = "no peer certificate";
inline constexpr std::string_view RSTLSCertificateExpired = "certificate has expired";
inline constexpr std::string_view RSTLSHostnameMismatch = "hostname mismatch";
inline constexpr std::string_view RSTLSSelfSigned = "self-signed certificate";
inline constexpr std::string_view RSTLSUnknownIssuer = "unable to get local issuer certificate";
inline constexpr std::string_view RSTLSWrongUsage = "unsupported certificate purpose";
inline constexpr std::string_view RSTLSVerifyFailed = "certificate verify failed";
inline constexpr std::string_view RSTLSVerifyFailedCode = "certificate verify failed (%s)";
inline constexpr std::string_view RSTLSCipherAlgorithm = "ALG_ID %s";

}  // namespace tlstexts
