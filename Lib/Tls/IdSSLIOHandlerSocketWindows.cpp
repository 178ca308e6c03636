// The Windows build has no TLS yet (Schannel comes later): the handler
// connects as the stack handler does, and StartTLS refuses.
#include "IdSSLIOHandlerSocket.h"
#include "IdTlsTexts.h"

struct TIdSSLIOHandlerSocket::Connection {};

bool TLSAvailable() { return false; }

TIdSSLIOHandlerSocket::TIdSSLIOHandlerSocket(TComponent* owner) : TIdIOHandlerStack(owner) {}

TIdSSLIOHandlerSocket::~TIdSSLIOHandlerSocket() = default;

bool TIdSSLIOHandlerSocket::TLSActive() const { return false; }

void TIdSSLIOHandlerSocket::EndTLS() { connection_.reset(); }

void TIdSSLIOHandlerSocket::Close() { TIdIOHandlerStack::Close(); }

void TIdSSLIOHandlerSocket::StartTLS(std::int32_t) {
  session_ = TIdTLSSessionInfo{};
  EIdTLSError::RaiseWithMessage(std::string(tlstexts::RSTLSUnavailable));
}

void TIdSSLIOHandlerSocket::BeginTLS() { StartTLS(1); }

TIdTLSStep TIdSSLIOHandlerSocket::ContinueTLS() {
  EIdTLSError::RaiseWithMessage(std::string(tlstexts::RSTLSUnavailable));
}

void TIdSSLIOHandlerSocket::TimeOutTLS() { EIdTLSTimeout::RaiseWithMessage(std::string(tlstexts::RSTLSTimedOut)); }

int TIdSSLIOHandlerSocket::ReceiveChunk(std::vector<std::uint8_t>& buffer) {
  return TIdIOHandlerStack::ReceiveChunk(buffer);
}

bool TIdSSLIOHandlerSocket::WaitReadable(std::int32_t ms) { return TIdIOHandlerStack::WaitReadable(ms); }
