/*
 * Makes certificates with OpenSSL and serves them, or plain bytes, from threads on the loopback
 * address. Certificates and keys pass between functions as PEM text, so each function parses what
 * it needs and owns the OpenSSL objects it creates. Both peers open their listener in the
 * constructor before the thread starts, so the port is known and clients can queue once the object
 * exists. A peer serves one connection at a time; its waits for a client or for a close wake every
 * 50 ms to look at the shared stop flag. The destructors set that flag, join the thread and only
 * then release what it used.
 */
#include "TlsPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <fstream>

namespace vantick::testing {

namespace {

// The memory BIO owns the bytes that `data` points to, so they are copied into the string before
// the BIO is freed. The void pointer lets one helper serve both writers below.
std::string PemOf(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// No cipher is given, so the key is written unencrypted and ReadKey needs no passphrase.
int WriteKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}
int WriteCertificate(BIO* bio, void* certificate) { return PEM_write_bio_X509(bio, static_cast<X509*>(certificate)); }

// The BIO reads the string's own buffer without copying it, so `pem` must outlive the BIO. The
// caller owns the returned key and frees it.
EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

X509* ReadCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificate;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE"; text it can't parse
// throws. X509_add_ext stores a copy, placed last because of the -1, so the extension made here is
// still freed here.
void AddExtension(X509* certificate, X509* issuer, int id, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str());
  if (extension == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A listener on 127.0.0.1 at a port the system chooses.
int Listen(std::uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The order matters: the port is still zero at bind, which asks the system for a free one, and
  // getsockname then overwrites `address` with the port that was given.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback listener");
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The next connection, or -1 once `stop` is set (looked at every 50 ms).
int AcceptUnlessStopped(int listener, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 50) > 0) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// Until the client closes (or resets), or the peer stops.
void HoldUntilClosed(int connection, const std::atomic<bool>& stop) {
  char sink[4096];
  while (!stop.load()) {
    pollfd entry{connection, POLLIN, 0};
    // Received bytes are thrown away. A result of 0 means the client closed, a negative one that
    // the connection failed, for instance by a reset.
    if (poll(&entry, 1, 50) > 0 && recv(connection, sink, sizeof sink, 0) <= 0) return;
  }
}

}  // namespace

std::int64_t NotAfterOf(const std::string& certificatePem) {
  BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) throw std::runtime_error("not a PEM certificate");
  // The seconds from the epoch to notAfter, as a difference of two times.
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0;
  int seconds = 0;
  // X509_get0_notAfter returns a pointer into the certificate, so the certificate is freed only
  // after the difference is taken.
  const int done = ASN1_TIME_diff(&days, &seconds, epoch, X509_get0_notAfter(certificate));
  ASN1_TIME_free(epoch);
  X509_free(certificate);
  if (done != 1) throw std::runtime_error("notAfter unreadable");
  // A notAfter of 2 January 1970, 00:00:01 gives 1 day and 1 second, so 86401. The cast comes
  // before the multiplication because from 24856 days on, in January 2038, the product no longer
  // fits 32 bits.
  return static_cast<std::int64_t>(days) * 86400 + seconds;
}

PemPair MakeCertificate(const CertificateRequest& request, const PemPair& issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(certificate, 2);
  static std::mt19937 serials{std::random_device{}()};
  // The mask keeps 31 bits, so the serial is never negative and fits a long of any width. The
  // generator is static, so successive certificates draw successive values.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(serials() & 0x7FFFFFFF));
  // The offsets are seconds from now: the default -1 day becomes -86400, and 30 days become
  // 2592000.
  X509_gmtime_adj(X509_getm_notBefore(certificate), request.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(certificate), request.notAfterDays * 86400L);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                             -1, -1, 0);
  // With an empty issuer, `signer` and `issuerCertificate` are the new key and certificate
  // themselves. The pointer comparisons before the frees below keep these from being freed twice.
  EVP_PKEY* signer = issuer.key.empty() ? key : ReadKey(issuer.key);
  X509* issuerCertificate = issuer.certificate.empty() ? certificate : ReadCertificate(issuer.certificate);
  // For a self-signed certificate this reads the name just set on it, so the subject must be
  // filled in first.
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  AddExtension(certificate, issuerCertificate, NID_basic_constraints,
               request.isAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (request.isAuthority) AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string altNames;
  for (const std::string& altName : request.altNames) altNames += (altNames.empty() ? "" : ",") + altName;
  if (!altNames.empty()) AddExtension(certificate, issuerCertificate, NID_subject_alt_name, altNames);
  // The signature covers the fields and extensions set above, so signing comes last; a later
  // change would invalidate it.
  X509_sign(certificate, signer, EVP_sha256());
  PemPair pair{PemOf(WriteCertificate, certificate), PemOf(WriteKey, key)};
  if (signer != key) EVP_PKEY_free(signer);
  if (issuerCertificate != certificate) X509_free(issuerCertificate);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pair;
}

ScratchFolder::ScratchFolder() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantick-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there and not by a filesystem_error,
  // which must not leave a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::Write(const std::string& name, const std::string& text) const {
  const std::filesystem::path file = path_ / name;
  // The stream is a temporary that closes at the end of this statement, so the text is written out
  // before a caller opens the path.
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

TlsPeer::TlsPeer(const PemPair& leaf, std::vector<std::string> chain, std::string greeting)
    : greeting_(std::move(greeting)) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  X509* certificate = ReadCertificate(leaf.certificate);
  EVP_PKEY* key = ReadKey(leaf.key);
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  // The context takes over each chain certificate, so these are not freed here. For the leaf and
  // key it holds references of its own, and ours are released below.
  for (const std::string& pem : chain) SSL_CTX_add_extra_chain_cert(context, ReadCertificate(pem));
  X509_free(certificate);
  EVP_PKEY_free(key);
  context_ = context;
  // A write through TLS to a client that has gone must not end the test.
  signal(SIGPIPE, SIG_IGN);
  listener_ = Listen(port_);
  // Started last, since Serve reads the context, the listener and the greeting from its first
  // connection on.
  server_ = std::thread([this] { Serve(); });
}

TlsPeer::~TlsPeer() {
  stop_ = true;
  // The thread may still be using the listener and the context, so both are released only after
  // the join.
  server_.join();
  close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsPeer::Serve() {
  for (;;) {
    const int connection = AcceptUnlessStopped(listener_, stop_);
    if (connection < 0) return;
    // A client that never finishes the handshake must not hold the peer.
    timeval limit{3, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, connection);
    // A client that rejects the certificate makes the handshake fail; the connection is then
    // cleaned up and the loop takes the next one.
    if (SSL_accept(ssl) == 1) {
      if (!greeting_.empty()) SSL_write(ssl, greeting_.data(), static_cast<int>(greeting_.size()));
      HoldUntilClosed(connection, stop_);
    }
    // OpenSSL keeps its error queue per thread, and this thread serves later connections too, so
    // leftovers of this one are dropped.
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
    close(connection);
  }
}

BytesPeer::BytesPeer(std::string bytes) : bytes_(std::move(bytes)) {
  listener_ = Listen(port_);
  server_ = std::thread([this] { Serve(); });
}

BytesPeer::~BytesPeer() {
  stop_ = true;
  server_.join();
  close(listener_);
}

void BytesPeer::Serve() {
  for (;;) {
    const int connection = AcceptUnlessStopped(listener_, stop_);
    if (connection < 0) return;
    // Non-blocking: a client that reads only part of a long text must not
    // stall the peer; whatever the socket takes is sent, the rest dropped.
    std::size_t sent = 0;
    // Empty `bytes_` skips the loop, and the peer just holds the connection.
    while (sent < bytes_.size() && !stop_.load()) {
      pollfd entry{connection, POLLOUT, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      // A send may take only part of the rest, so the next one starts at `sent`. MSG_NOSIGNAL
      // turns a write to a closed connection into an error, not a SIGPIPE.
      const ssize_t count = send(connection, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
    HoldUntilClosed(connection, stop_);
    close(connection);
  }
}

}  // namespace vantick::testing
