// The TLS I/O handler: the stack handler's connect, then a TLS handshake over
// the connected socket, which the caller starts (StartTLS) so that the probe
// can time it apart from the connect. One implementation file per operating
// system: OpenSSL on Linux, Schannel on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdIOHandlerStack.h"

// A handshake or a verification that failed; the message is the TLS
// library's reason ("certificate has expired", "hostname mismatch", ...).
VANTICK_EXCEPTION_CLASS(EIdTLSError, EIdException);
// The handshake did not end within its limit.
VANTICK_EXCEPTION_CLASS(EIdTLSTimeout, EIdConnectTimeout);

// What a step of the handshake waits for next (ContinueTLS).
enum class TIdTLSStep { WantRead, WantWrite, Done };

// Whether the peer's chain and name are checked: a failed check fails the
// handshake (Required), or is only recorded (Skipped).
enum class TIdTLSVerify { Required, Skipped };

// What a handshake found out. The certificate fields stay empty when the
// peer sent none.
struct TIdTLSSessionInfo {
  std::string protocol;  // "TLSv1.3"
  std::string cipher;
  std::string subject;  // one line, RFC 2253
  std::string issuer;
  // The peer certificate's notAfter, and the earliest notAfter of the chain
  // it sent, in seconds since the epoch (UTC).
  std::optional<std::int64_t> notAfter;
  std::optional<std::int64_t> earliestChainExpiry;
  // The earliest notAfter of the chain as verified, up to the trusted
  // authority; empty when the chain did not verify.
  std::optional<std::int64_t> verifiedChainExpiry;
  // Why the chain or the name did not verify; empty when they did. Filled
  // also when verification was skipped, so that the caller can show it.
  std::string verifyError;
  // The handshake alone, on the monotonic clock.
  std::chrono::nanoseconds handshakeDuration{};
};

// False in a build without a TLS implementation, whose StartTLS raises
// (every build has one today).
bool TLSAvailable();

class TIdSSLIOHandlerSocket : public TIdIOHandlerStack {
  VANTICK_COMPONENT_FACTORY(TIdSSLIOHandlerSocket);

 public:
  ~TIdSSLIOHandlerSocket() override;

  // The name sent as SNI and checked against the certificate. Empty: the
  // host, when it is a name; an address is checked as an address and sends
  // no SNI.
  std::string PeerName;
  // A PEM file of certificates trusted beside the system's store.
  std::string CAFile;
  TIdTLSVerify Verify = TIdTLSVerify::Required;

  // The handshake over the connected socket, within `timeoutMs` (at least
  // 1). Raises EIdTLSError for a failed handshake or verification and
  // EIdTLSTimeout when the time runs out; LastSession tells what was learnt
  // either way.
  void StartTLS(std::int32_t timeoutMs);
  // The same handshake in steps, for one thread that waits on many sockets:
  // BeginTLS sets the session up on the connected socket (now
  // non-blocking) and starts its clock, each ContinueTLS takes one step and
  // tells what to wait for next, or Done, and TimeOutTLS ends a handshake
  // whose time ran out. They raise what StartTLS raises; StartTLS is made
  // of them.
  void BeginTLS();
  TIdTLSStep ContinueTLS();
  [[noreturn]] void TimeOutTLS();
  const TIdTLSSessionInfo& LastSession() const { return session_; }
  bool TLSActive() const;

  // Reads through TLS once it is up. Between records the count may be -1:
  // bytes came but no whole record yet; wait again.
  int ReceiveChunk(std::vector<std::uint8_t>& buffer) override;
  // Also true when TLS holds decrypted bytes not yet read.
  bool WaitReadable(std::int32_t ms) override;
  void Close() override;

 protected:
  explicit TIdSSLIOHandlerSocket(TComponent* owner);

 private:
  struct Connection;
  void EndTLS();

  std::unique_ptr<Connection> connection_;
  TIdTLSSessionInfo session_;
  std::chrono::steady_clock::time_point handshakeStart_{};
};
