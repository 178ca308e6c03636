/*
 * Runs a client TLS handshake with OpenSSL over a socket that is already connected, then reads
 * through the session. BeginTLS builds the session and makes the socket non-blocking, ContinueTLS
 * is called until it answers Done, and StartTLS is that loop with a deadline. What the handshake
 * learns gathers in session_, which outlives the OpenSSL session, so it can still be read after a
 * failure. OpenSSL's error queue belongs to the thread, not to the session, so it is emptied
 * before each call whose result is then looked up in it.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "IdSSLIOHandlerSocket.h"
#include "IdTlsTexts.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string NameText(X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // Without the ESC_MSB flag, bytes above 127 stay as they are, so a UTF-8 name remains readable
  // instead of turning into backslash escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before BIO_free.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::optional<std::int64_t> EpochSeconds(const ASN1_TIME* time) {
  std::tm parts{};
  // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  // timegm reads the parts as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(timegm(&parts));
}

bool IsAddressText(const std::string& text) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address.
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// The reason of the last failure in OpenSSL's queue ("wrong version
// number"), or `fallback` when the queue holds none.
std::string QueuedReason(std::string_view fallback) {
  // ERR_get_error removes the oldest entry first, so the loop leaves the queue empty and the
  // newest code in last. A code for which OpenSSL has no reason text gives the fallback too.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// The peer's certificate and the chain it sent. After a failed
// verification the session keeps no peer certificate, but the chain as
// received, leaf first.
void ReadCertificates(SSL* ssl, TIdTLSSessionInfo& session) {
  // The chain is only borrowed from the session, while SSL_get1_peer_certificate hands over a
  // reference. The leaf taken from the chain gets a reference of its own, so that the one
  // X509_free below is right in both cases.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr && chain != nullptr && sk_X509_num(chain) > 0) {
    certificate = sk_X509_value(chain, 0);
    X509_up_ref(certificate);
  }
  if (certificate != nullptr) {
    session.subject = NameText(X509_get_subject_name(certificate));
    session.issuer = NameText(X509_get_issuer_name(certificate));
    session.notAfter = EpochSeconds(X509_get0_notAfter(certificate));
    X509_free(certificate);
  }
  if (chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      const std::optional<std::int64_t> expiry = EpochSeconds(X509_get0_notAfter(sk_X509_value(chain, i)));
      // Keeps the minimum: a leaf that ends at 2000 and an intermediate that ends at 1500 give
      // 1500. The value already in session takes part, so the caller must pass a record whose
      // expiry fields start empty, as BeginTLS leaves them.
      if (expiry && (!session.earliestChainExpiry || *expiry < *session.earliestChainExpiry)) {
        session.earliestChainExpiry = expiry;
      }
    }
  }
  if (!session.earliestChainExpiry) session.earliestChainExpiry = session.notAfter;
  if (SSL_get_verify_result(ssl) != X509_V_OK) return;
  if (STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(verified); ++i) {
      const std::optional<std::int64_t> expiry = EpochSeconds(X509_get0_notAfter(sk_X509_value(verified, i)));
      if (expiry && (!session.verifiedChainExpiry || *expiry < *session.verifiedChainExpiry)) {
        session.verifiedChainExpiry = expiry;
      }
    }
  }
}

// A context per trust setting, shared by every handler of the process:
// loading the system's store costs far more than a handshake on loopback,
// and a prober makes a handler per probe. Contexts are safe to share
// between threads once set up; each caller gets its own reference.
SSL_CTX* SharedContext(const std::string& caFile, TIdTLSVerify verify) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, TIdTLSVerify>, std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>> contexts;
  // Held through the whole set-up, so two threads that ask for the same new setting load the store
  // once; the second one finds the finished context.
  std::lock_guard lock(mutex);
  auto found = contexts.find({caFile, verify});
  if (found == contexts.end()) {
    // Enters the map only when complete: if a step below raises, the context is freed and the next
    // call tries again. Once stored it stays for the life of the process, so a later change to the
    // CA file under the same path is not seen.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) EIdTLSError::RaiseWithMessage(QueuedReason(tlstexts::RSTLSSetupFailed));
    SSL_CTX_set_default_verify_paths(context.get());
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
      EIdTLSError::RaiseWithMessage(FormatText(tlstexts::RSTLSCAFileUnreadable, {caFile, QueuedReason("")}));
    }
    // Verification runs in both modes; Skipped only keeps its failure from
    // ending the handshake, so that the failure can still be shown.
    SSL_CTX_set_verify(context.get(), verify == TIdTLSVerify::Required ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    found = contexts.emplace(std::make_pair(caFile, verify), std::move(context)).first;
  }
  // The map keeps its own reference; this one is the caller's, and Connection's destructor gives
  // it back.
  SSL_CTX_up_ref(found->second.get());
  return found->second.get();
}

}  // namespace

// The handler keeps its reference to the context from one session to the
// next, while the trust setting stays.
struct TIdSSLIOHandlerSocket::Connection {
  SSL_CTX* context = nullptr;
  std::string contextCAFile;
  TIdTLSVerify contextVerify = TIdTLSVerify::Required;
  SSL* ssl = nullptr;
  void EndSession() {
    if (ssl != nullptr) SSL_free(ssl);
    // TLSActive tests this pointer, so clearing it marks the session as ended and lets EndSession
    // run twice without harm.
    ssl = nullptr;
  }
  ~Connection() {
    EndSession();
    if (context != nullptr) SSL_CTX_free(context);
  }
};

bool TLSAvailable() { return true; }

TIdSSLIOHandlerSocket::TIdSSLIOHandlerSocket(TComponent* owner) : TIdIOHandlerStack(owner) {}

// Defined here and not in the header, because unique_ptr can destroy a Connection only where its
// type is complete.
TIdSSLIOHandlerSocket::~TIdSSLIOHandlerSocket() = default;

// True from BeginTLS on, not only after the handshake is done.
bool TIdSSLIOHandlerSocket::TLSActive() const { return connection_ != nullptr && connection_->ssl != nullptr; }

void TIdSSLIOHandlerSocket::EndTLS() {
  // Ends the session but keeps the Connection, so the next BeginTLS can use its context again.
  if (connection_) connection_->EndSession();
}

void TIdSSLIOHandlerSocket::Close() {
  // No close_notify: a probe leaves at once, and a peer that never read
  // would only make the goodbye wait.
  EndTLS();
  TIdIOHandlerStack::Close();
}

void TIdSSLIOHandlerSocket::StartTLS(std::int32_t timeoutMs) {
  // Taken before BeginTLS, so loading the trust store counts against the limit, although
  // handshakeDuration leaves it out.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(timeoutMs, 1));
  BeginTLS();
  for (TIdTLSStep step = ContinueTLS(); step != TIdTLSStep::Done; step = ContinueTLS()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{static_cast<int>(SocketHandle()->OsSocket()),
                 static_cast<short>(step == TIdTLSStep::WantRead ? POLLIN : POLLOUT), 0};
    // The cast above drops fractions, so less than a full millisecond left counts as time run out.
    // When poll fails, for example because of a signal, it returns -1; the loop then just takes
    // another step and works out the remaining time afresh.
    if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) == 0) TimeOutTLS();
  }
}

void TIdSSLIOHandlerSocket::BeginTLS() {
  // Cleared before anything can raise, so LastSession never shows the results of an earlier
  // handshake.
  session_ = TIdTLSSessionInfo{};
  EndTLS();
  if (SocketHandle() == nullptr || !IsOpen()) EIdNotConnected::RaiseWithMessage(std::string(tlstexts::RSTLSNotConnected));
  ERR_clear_error();

  // CAFile and Verify are public and may change between sessions; a context made for other values
  // must not serve this one.
  if (connection_ && (connection_->contextCAFile != CAFile || connection_->contextVerify != Verify)) {
    connection_.reset();
  }
  if (!connection_) {
    // Filled as a local first: if SharedContext raises, connection_ stays null instead of holding
    // a Connection without a context.
    auto connection = std::make_unique<Connection>();
    connection->context = SharedContext(CAFile, Verify);
    connection->contextCAFile = CAFile;
    connection->contextVerify = Verify;
    connection_ = std::move(connection);
  }
  connection_->ssl = SSL_new(connection_->context);
  if (connection_->ssl == nullptr) EIdTLSError::RaiseWithMessage(QueuedReason(tlstexts::RSTLSSetupFailed));
  SSL* ssl = connection_->ssl;

  const std::string name = PeerName.empty() ? Host() : PeerName;
  // The name must be set before the first ContinueTLS, whose SSL_connect sends the ClientHello
  // with the SNI in it.
  if (IsAddressText(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }

  const TIdStackSocketHandle socket = SocketHandle()->OsSocket();
  // On a blocking socket SSL_connect would wait inside the call, and neither the deadline nor a
  // thread with many sockets could step in.
  SharedStack->SetBlockingMode(socket, false);
  // The session does not own the descriptor: SSL_free leaves it open, and closing it is left to
  // the stack handler.
  SSL_set_fd(ssl, static_cast<int>(socket));
  handshakeStart_ = Clock::now();
}

TIdTLSStep TIdSSLIOHandlerSocket::ContinueTLS() {
  if (!TLSActive()) EIdNotConnected::RaiseWithMessage(std::string(tlstexts::RSTLSNotConnected));
  SSL* ssl = connection_->ssl;
  ERR_clear_error();
  // Takes the handshake as far as the bytes at hand allow; calling it again resumes where it
  // stopped.
  const int done = SSL_connect(ssl);
  if (done != 1) {
    const int error = SSL_get_error(ssl, done);
    if (error == SSL_ERROR_WANT_READ) return TIdTLSStep::WantRead;
    if (error == SSL_ERROR_WANT_WRITE) return TIdTLSStep::WantWrite;
    const long verifyResult = SSL_get_verify_result(ssl);
    std::string reason;
    // The verification result names the exact cause, such as an expired certificate, where the
    // queue would only tell that verification failed.
    if (verifyResult != X509_V_OK) {
      session_.verifyError = X509_verify_cert_error_string(verifyResult);
      reason = session_.verifyError;
      ERR_clear_error();
    } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
      reason = QueuedReason(tlstexts::RSTLSPeerClosed);
    } else {
      reason = QueuedReason(tlstexts::RSTLSHandshakeFailure);
    }
    // A chain that failed verification was still sent: its expiry is what
    // a watcher of an expired certificate wants to see.
    ReadCertificates(ssl, session_);
    // Must follow ReadCertificates, which needs the live session. From here on TLSActive is false,
    // so another ContinueTLS raises EIdNotConnected.
    EndTLS();
    EIdTLSError::RaiseWithMessage(reason);
  }
  // Taken first, so that reading the certificates does not add to the measured time.
  session_.handshakeDuration = Clock::now() - handshakeStart_;

  session_.protocol = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) session_.cipher = SSL_CIPHER_get_name(cipher);
  const long verifyResult = SSL_get_verify_result(ssl);
  // Reached with a failed result when Verify is Skipped: the handshake counts as done and the
  // failure is only recorded.
  if (verifyResult != X509_V_OK) session_.verifyError = X509_verify_cert_error_string(verifyResult);
  ReadCertificates(ssl, session_);
  return TIdTLSStep::Done;
}

void TIdSSLIOHandlerSocket::TimeOutTLS() {
  EndTLS();
  EIdTLSTimeout::RaiseWithMessage(std::string(tlstexts::RSTLSTimedOut));
}

int TIdSSLIOHandlerSocket::ReceiveChunk(std::vector<std::uint8_t>& buffer) {
  if (!TLSActive()) return TIdIOHandlerStack::ReceiveChunk(buffer);
  ERR_clear_error();
  // The buffer's size is the limit of one read, and it is not resized; the count tells how many
  // bytes at its front are new.
  const int count = SSL_read(connection_->ssl, buffer.data(), static_cast<int>(buffer.size()));
  if (count > 0) return count;
  const int error = SSL_get_error(connection_->ssl, count);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    // A read may also have to write, for instance to answer a key update, so both cases mean that
    // no data is ready yet.
    case SSL_ERROR_WANT_WRITE: return -1;
    case SSL_ERROR_ZERO_RETURN:
    // An orderly end and a broken connection both count as the end of the stream, reported as 0.
    case SSL_ERROR_SYSCALL: ERR_clear_error(); return 0;
    default: break;
  }
  EIdTLSError::RaiseWithMessage(QueuedReason(tlstexts::RSTLSReadFailed));
}

bool TIdSSLIOHandlerSocket::WaitReadable(std::int32_t ms) {
  // Decrypted bytes no longer show on the socket: reading 4096 bytes of a 16384-byte record leaves
  // 12288 inside OpenSSL, and a wait on the socket alone could run out its time with data at hand.
  if (TLSActive() && SSL_pending(connection_->ssl) > 0) return true;
  return TIdIOHandlerStack::WaitReadable(ms);
}
